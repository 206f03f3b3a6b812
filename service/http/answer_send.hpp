// Sending one answer, whatever form its body has: text (its own or shared), a sealed memory file,
// or a redirect made in pieces as it goes.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <string>
#include <system_error>

#include "service/http/answer_render.hpp"
#include "service/http/exchange.hpp"

namespace corvane {

// Renders the answer's head into `head` (storage the caller keeps) and sends it with the body;
// an answer to HEAD goes without its body. A redirect's pieces are made in the answer's body
// string. Returns the send's failure, or empty once the socket has taken every byte.
boost::asio::awaitable<std::error_code> sendAnswerOn(boost::asio::ip::tcp::socket& socket,
                                                     answer_value& answer, std::string& head,
                                                     connection_header decided, bool headRequest);

}  // namespace corvane
