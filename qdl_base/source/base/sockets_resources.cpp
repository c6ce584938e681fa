/*
 * Asks WinSock for version 2.2 and keeps the outcome in a flag, so a failed start is logged and
 * can be queried, not thrown.
 */
#include "qdl_base/source/base/sockets_resources.h"

#include <winsock2.h>

#include "qdl_base/source/base/diag.h"

namespace qdl {

SocketsResources::SocketsResources() : m_started(false) {
    WSADATA data;
    if (WSAStartup(MAKEWORD(2, 2), &data) == 0) {
        m_started = true;
        return;
    }
    Diag::LogMessage message(Diag::LEVEL_ERROR, "SocketResources", __FILE__, __LINE__,
                             "Failed to initialize sockets resources.");
}

}  // namespace qdl
