// Delivering one answer, whatever form its body has: text (its own or shared), a sealed memory
// file, or a redirect made in pieces as it goes.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <string>
#include <system_error>

#include "service/http/answer/answer_render.hpp"
#include "service/http/exchange.hpp"

namespace corvane {

// Delivers the answer: renders its head into `head` (storage the caller keeps) and sends it with
// the body (an answer to HEAD without it; a redirect's pieces made in the answer's body string),
// then, for an answer that took momentary values, waits until the peer has acknowledged every
// byte. Returns `failed` at once when it is set (reading the request already failed), else the
// failure of the send or of the connection, or empty.
boost::asio::awaitable<std::error_code> deliverAnswer(boost::asio::ip::tcp::socket& socket,
                                                      answer_value& answer, std::string& head,
                                                      connection_header decided, bool headRequest,
                                                      std::error_code failed);

}  // namespace corvane
