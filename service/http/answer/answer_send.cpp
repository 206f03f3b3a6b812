// The three ways an answer leaves (head and text in one write, head then sendfile from a sealed
// memory file, a redirect's Location and body made and sent in pieces), then the wait for the
// peer's acknowledgement of an answer that took momentary values.
#include "service/http/answer/answer_send.hpp"

#include <sys/socket.h>

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <string_view>

#include "service/http/answer/file_send.hpp"
#include "service/http/answer/http_date.hpp"
#include "service/http/answer/redirect_body.hpp"
#include "service/http/waiting/delivery_wait.hpp"

namespace corvane {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

constexpr auto asValues = asio::as_tuple(asio::use_awaitable);

// A redirect is sent in pieces of about this size.
constexpr std::size_t redirectPiece = 16 * 1024;

// The rendered head with a plain write, then the body's pages straight from its sealed memory
// file: the kernel copies nothing from user space. The head is marked as more to come, so it
// leaves with the body's first bytes.
asio::awaitable<std::error_code> sendSealed(tcp::socket& socket, std::string_view head,
                                            const sealed_memfd& file, bool headRequest) {
    std::string_view rest = head;
    while (!rest.empty()) {
        auto [error, sent] =
            co_await socket.async_send(asio::buffer(rest), headRequest ? 0 : MSG_MORE, asValues);
        if (error) co_return error;
        rest.remove_prefix(sent);
    }
    if (headRequest) co_return std::error_code();
    // Asio keeps its sockets non-blocking already; this tells it that a call of ours relies on
    // that.
    boost::system::error_code modeError;
    socket.native_non_blocking(true, modeError);
    if (modeError) co_return modeError;
    std::size_t offset = 0;
    while (offset < file.size) {
        const file_send_step step =
            sendFileSome(socket.native_handle(), file.fd(), offset, file.size - offset);
        if (step.error) co_return step.error;
        offset += step.sent;
        if (step.wouldBlock) {
            auto [waitError] = co_await socket.async_wait(tcp::socket::wait_write, asValues);
            if (waitError) co_return waitError;
        }
    }
    co_return std::error_code();
}

// Sends what `piece` holds and empties it.
asio::awaitable<std::error_code> sendPiece(tcp::socket& socket, std::string& piece) {
    auto [error, unused] = co_await asio::async_write(socket, asio::buffer(piece), asValues);
    piece.clear();
    co_return error;
}

// A redirect repeats a target of up to 64 KiB in its Location, escaped up to three times as
// long, and escaped again in its body. Both are made from the decision's text as they are sent,
// in pieces of about redirectPiece bytes that also carry the rest of the head; the Location's
// line follows the status line, as rendered.
asio::awaitable<std::error_code> sendRedirect(tcp::socket& socket, answer_value& answer,
                                              std::string_view headText, bool headRequest) {
    const std::size_t statusEnd = headText.find('\n') + 1;
    const redirect_location& location = *answer.redirect;
    std::string& piece = answer.body;
    // Room for a whole piece, so that the buffer never grows to twice its size.
    piece.clear();
    piece.reserve(redirectPiece + 1024);
    piece.append(headText.substr(0, statusEnd));
    piece.append("Location: ");
    std::error_code error;
    location_cursor locationAt;
    while (!error && !locationDone(location, locationAt)) {
        appendLocationPiece(piece, location, locationAt, redirectPiece);
        if (piece.size() >= redirectPiece) error = co_await sendPiece(socket, piece);
    }
    piece.append(headText.substr(statusEnd - 2));
    redirect_cursor bodyAt;
    while (!error && answer.redirectLink && !headRequest && !bodyAt.done) {
        appendRedirectPiece(piece, location, bodyAt, redirectPiece);
        if (piece.size() >= redirectPiece) error = co_await sendPiece(socket, piece);
    }
    if (!error && !piece.empty()) error = co_await sendPiece(socket, piece);
    co_return error;
}

}  // namespace

asio::awaitable<std::error_code> deliverAnswer(tcp::socket& socket, answer_value& answer,
                                               std::string& head, connection_header decided,
                                               bool headRequest, std::error_code failed) {
    if (failed) co_return failed;
    head.clear();
    appendAnswerHead(head, answer.head, answerBodyLength(answer), decided, currentHttpDate(),
                     answer.tags);
    std::error_code error;
    if (answer.redirect) {
        error = co_await sendRedirect(socket, answer, head, headRequest);
    } else if (answer.sharedBody && answer.sharedBody->file) {
        error = co_await sendSealed(socket, head, *answer.sharedBody->file, headRequest);
    } else {
        // The common case in one write of two buffers, with no coroutine of its own.
        const std::string_view body =
            answer.sharedBody ? std::string_view(answer.sharedBody->text) : answer.body;
        const std::array<asio::const_buffer, 2> buffers{
            asio::buffer(head), asio::buffer(body.data(), headRequest ? 0 : body.size())};
        auto [sendError, unused] = co_await asio::async_write(socket, buffers, asValues);
        error = sendError;
    }
    // An answer that took momentary values is delivered once the peer has acknowledged all of
    // it; the connection's next request waits until then. Any other answer is done when sent.
    if (!error && answer.take) error = co_await awaitAcknowledged(socket);
    co_return error;
}

}  // namespace corvane
