// The readiness message to the service manager, by the NOTIFY_SOCKET datagram protocol.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>

#include <optional>
#include <string_view>

namespace corvane {

// A socket address and the length to pass with it.
struct notify_address {
    sockaddr_un address{};
    socklen_t length = 0;
};

// The address that a NOTIFY_SOCKET value names: an absolute path, or an abstract name written
// with a leading '@'. Nothing for an empty value, any other form, or one too long for a
// sockaddr_un.
std::optional<notify_address> notifyAddress(std::string_view value);

// Sends "READY=1" to the socket that NOTIFY_SOCKET names; when it is unset, empty or of a form
// not understood, sends nothing. Returns whether the message was sent.
bool notifyReady();

}  // namespace corvane
