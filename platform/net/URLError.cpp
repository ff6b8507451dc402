/*
 * Supplies the fixed text for each error code and builds the exception around it, so what()
 * depends on the code alone and the detail travels separately.
 */
#include "platform/net/URLError.h"

namespace platform::net {

// Returns string literals, so the pointer stays valid for good. Some codes share a text, for
// example cannotFindHost and dnsLookupFailed; decisions should therefore rest on code() and not on
// the words.
const char* URLError::description(Code code) {
    switch (code) {
        case Code::cancelled:
            return "cancelled";
        case Code::badURL:
            return "unsupported URL";
        case Code::timedOut:
            return "The request timed out.";
        case Code::unsupportedURL:
            return "unsupported URL";
        case Code::cannotFindHost:
            return "A server with the specified hostname could not be found.";
        case Code::cannotConnectToHost:
            return "Could not connect to the server.";
        case Code::networkConnectionLost:
            return "The network connection was lost.";
        case Code::dnsLookupFailed:
            return "A server with the specified hostname could not be found.";
        case Code::httpTooManyRedirects:
            return "too many HTTP redirects";
        case Code::resourceUnavailable:
            return "The requested resource is unavailable.";
        case Code::notConnectedToInternet:
            return "The Internet connection appears to be offline.";
        case Code::badServerResponse:
            return "The server returned a bad response.";
        case Code::dataLengthExceedsMaximum:
            return "The requested resource exceeds the maximum size allowed.";
        case Code::cannotCreateFile:
            return "The file could not be created.";
        case Code::cannotWriteToFile:
            return "The file could not be written.";
        case Code::secureConnectionFailed:
            return "An SSL error has occurred and a secure connection to the server cannot be made.";
        case Code::serverCertificateUntrusted:
            return "The certificate for this server is invalid.";
        case Code::unknown:
            break;
    }
    // Reached for unknown and for a number cast to Code that matches no enumerator, so the result
    // is never null.
    return "An unknown error occurred.";
}

// The detail is not part of what(): a timedOut error reads "The request timed out." whatever
// detail came with it, and code that logs the cause has to ask detail() too.
URLError::URLError(Code code, std::string detail)
    : std::runtime_error(description(code)), code_(code), detail_(std::move(detail)) {}

}  // namespace platform::net
