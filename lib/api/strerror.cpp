// Generic one-line texts for result codes. The detailed reason of a failed
// transfer goes into the handle's error buffer; these only name the kind.
#include <zarn/zarn.h>

#include <cstring>

namespace {

// Takes an int rather than ZARNcode so that any number can be looked up. Returns null for a number
// without a text and leaves the fallback wording to zarn_easy_strerror. The texts are string
// literals, so they stay valid for the life of the program and need no locking.
const char *result_text(int code) {
  // Because the operand is an int, compilers do not warn about an enumerator missing from this
  // switch. A new result code needs its own line here, or callers will read "Unknown error" for
  // it.
  switch (code) {
    case ZARNE_OK: return "No error";
    case ZARNE_UNSUPPORTED_PROTOCOL: return "Protocol not supported or disabled";
    case ZARNE_FAILED_INIT: return "Initialisation failed";
    case ZARNE_URL_MALFORMAT: return "URL is malformed";
    case ZARNE_NOT_BUILT_IN: return "Feature not included in this build";
    // Kept apart from the host case below, so the text tells which of the two names failed to
    // resolve.
    case ZARNE_COULDNT_RESOLVE_PROXY: return "Could not resolve the proxy name";
    case ZARNE_COULDNT_RESOLVE_HOST: return "Could not resolve the host name";
    case ZARNE_COULDNT_CONNECT: return "Could not connect to the server";
    case ZARNE_WEIRD_SERVER_REPLY: return "Server reply could not be understood";
    case ZARNE_REMOTE_ACCESS_DENIED: return "Access to the remote resource was denied";
    // This code and the accept timeout below belong to active mode FTP, where the server opens the
    // data connection to the client.
    case ZARNE_FTP_ACCEPT_FAILED: return "FTP server did not connect back for the data transfer";
    case ZARNE_FTP_WEIRD_PASS_REPLY: return "FTP server gave an unexpected reply to the password";
    case ZARNE_FTP_ACCEPT_TIMEOUT: return "Timed out waiting for the FTP server to connect back";
    // From here to the missing data host, the codes belong to passive mode, where the client opens
    // the data connection to an address the server names.
    case ZARNE_FTP_WEIRD_PASV_REPLY: return "FTP server gave an unexpected reply to PASV or EPSV";
    // A 227 reply carries the address and port as six decimal numbers, the last two being the high
    // and low byte of the port: 4,1 means 4 * 256 + 1 = 1025.
    case ZARNE_FTP_WEIRD_227_FORMAT: return "FTP server sent a malformed 227 reply";
    case ZARNE_FTP_CANT_GET_HOST: return "Could not find the host for the FTP data connection";
    case ZARNE_HTTP2: return "HTTP/2 framing layer failed";
    case ZARNE_FTP_COULDNT_SET_TYPE: return "Could not set the FTP transfer type";
    case ZARNE_PARTIAL_FILE: return "Transfer ended before all announced data arrived";
    case ZARNE_FTP_COULDNT_RETR_FILE: return "FTP server refused to send the file";
    case ZARNE_QUOTE_ERROR: return "A quoted command was refused by the server";
    case ZARNE_HTTP_RETURNED_ERROR: return "HTTP server returned an error status";
    // This is about handing over received data, and the read error below about obtaining data to
    // send. Trouble on the network itself has the separate send and receive codes further down.
    case ZARNE_WRITE_ERROR: return "Writing received data failed";
    case ZARNE_UPLOAD_FAILED: return "Upload was refused by the server";
    case ZARNE_READ_ERROR: return "Reading the data to send failed";
    case ZARNE_OUT_OF_MEMORY: return "Out of memory";
    case ZARNE_OPERATION_TIMEDOUT: return "Operation timed out";
    // PORT and EPRT announce the client's address for active mode; EPRT is the form that can also
    // carry IPv6.
    case ZARNE_FTP_PORT_FAILED: return "FTP PORT or EPRT command failed";
    // REST sets the offset at which a transfer starts, so a refusal matters when resuming.
    case ZARNE_FTP_COULDNT_USE_REST: return "FTP server refused the REST command";
    case ZARNE_RANGE_ERROR: return "Server did not honour the requested range";
    case ZARNE_HTTP_POST_ERROR: return "Building the POST request failed";
    case ZARNE_SSL_CONNECT_ERROR: return "TLS handshake failed";
    case ZARNE_BAD_DOWNLOAD_RESUME: return "Download could not be resumed at the given offset";
    case ZARNE_FILE_COULDNT_READ_FILE: return "Could not read the local file";
    case ZARNE_LDAP_CANNOT_BIND: return "LDAP bind failed";
    case ZARNE_LDAP_SEARCH_FAILED: return "LDAP search failed";
    case ZARNE_FUNCTION_NOT_FOUND: return "A required function was not found";
    case ZARNE_ABORTED_BY_CALLBACK: return "Aborted by a callback";
    case ZARNE_BAD_FUNCTION_ARGUMENT: return "A library function was called with a bad argument";
    case ZARNE_INTERFACE_FAILED: return "Could not use the requested local interface or port";
    case ZARNE_TOO_MANY_REDIRECTS: return "Too many redirects";
    case ZARNE_UNKNOWN_OPTION: return "Unknown option or option value";
    case ZARNE_TELNET_OPTION_SYNTAX: return "Malformed telnet option";
    // Covers a certificate issued for another name. A chain that leads to no trusted authority has
    // its own code below, since the two need different remedies.
    case ZARNE_PEER_FAILED_VERIFICATION: return "Server certificate does not match the host name";
    case ZARNE_GOT_NOTHING: return "Server closed the connection without replying";
    case ZARNE_SSL_ENGINE_NOTFOUND: return "Crypto engine not found";
    case ZARNE_SSL_ENGINE_SETFAILED: return "Could not make the crypto engine the default";
    case ZARNE_SEND_ERROR: return "Sending data to the peer failed";
    case ZARNE_RECV_ERROR: return "Receiving data from the peer failed";
    // Concerns the certificate this side presents, not the one the server sent.
    case ZARNE_SSL_CERTPROBLEM: return "Local client certificate could not be used";
    case ZARNE_SSL_CIPHER: return "Could not use the requested cipher list";
    case ZARNE_SSL_CACERT: return "Server certificate chain is not trusted";
    case ZARNE_BAD_CONTENT_ENCODING: return "Received content could not be decoded";
    case ZARNE_LDAP_INVALID_URL: return "Malformed LDAP URL";
    case ZARNE_FILESIZE_EXCEEDED: return "File is larger than the allowed maximum";
    case ZARNE_USE_SSL_FAILED: return "Could not switch the connection to TLS";
    // Arises when a request has to be repeated after part of its body was already consumed and the
    // source cannot go back to the start.
    case ZARNE_SEND_FAIL_REWIND: return "Data had to be sent again but could not be rewound";
    case ZARNE_SSL_ENGINE_INITFAILED: return "Crypto engine initialisation failed";
    case ZARNE_LOGIN_DENIED: return "Login was refused by the server";
    case ZARNE_TFTP_NOTFOUND: return "TFTP server could not find the file";
    case ZARNE_TFTP_PERM: return "TFTP server denied permission";
    case ZARNE_REMOTE_DISK_FULL: return "Server ran out of disk space";
    case ZARNE_TFTP_ILLEGAL: return "TFTP server reported an illegal operation";
    case ZARNE_TFTP_UNKNOWNID: return "TFTP server reported an unknown transfer ID";
    case ZARNE_REMOTE_FILE_EXISTS: return "Remote file already exists";
    case ZARNE_TFTP_NOSUCHUSER: return "TFTP server reported no such user";
    case ZARNE_CONV_FAILED: return "Character conversion failed";
    case ZARNE_CONV_REQD: return "Character conversion functions are required";
    case ZARNE_SSL_CACERT_BADFILE: return "CA certificate file or directory could not be loaded";
    case ZARNE_REMOTE_FILE_NOT_FOUND: return "Remote file not found";
    case ZARNE_SSH: return "SSH layer failed";
    case ZARNE_SSL_SHUTDOWN_FAILED: return "TLS connection shutdown failed";
    // Not a lasting failure: the same operation can be repeated once the socket is ready.
    case ZARNE_AGAIN: return "Socket not ready, try again";
    case ZARNE_SSL_CRL_BADFILE: return "Certificate revocation list could not be loaded";
    case ZARNE_SSL_ISSUER_ERROR: return "Server certificate issuer check failed";
    // PRET is sent ahead of PASV to tell the server which transfer will follow.
    case ZARNE_FTP_PRET_FAILED: return "FTP server refused the PRET command";
    case ZARNE_RTSP_CSEQ_ERROR: return "RTSP CSeq numbers do not match";
    case ZARNE_RTSP_SESSION_ERROR: return "RTSP session IDs do not match";
    case ZARNE_FTP_BAD_FILE_LIST: return "FTP directory listing could not be parsed";
    case ZARNE_CHUNK_FAILED: return "Chunk callback reported an error";
    case ZARNE_NO_CONNECTION_AVAILABLE: return "No connection available";
    case ZARNE_HEADER_TOO_LARGE: return "Response header block is too large";
    case ZARNE_BAD_CHUNK_ENCODING: return "Malformed chunked encoding";
    case ZARNE_RECURSIVE_API_CALL: return "Call not allowed on a handle inside its own transfer";
    case ZARNE_CALLBACK_EXCEPTION: return "A callback threw an exception";
    // The end marker is not a result, so it takes the same path as an unlisted number: null here,
    // "Unknown error" for the caller.
    case ZARNE_LAST: break;
  }
  return nullptr;
}

}  // namespace

// Never returns null, so the result can go straight into a format string's %s. The caller must not
// free it.
extern "C" ZARN_EXTERN const char *zarn_easy_strerror(ZARNcode code) {
  // A C caller may pass any int; read it as one rather than trusting the enum range.
  int raw = 0;
  // The copy below takes sizeof raw bytes from code. Were the enum smaller, for example when built
  // with short enums, it would read past the end of code, so such a build stops here.
  static_assert(sizeof raw == sizeof code);
  // Copying the bytes avoids loading code as an enum, which would let the compiler assume that it
  // holds a value within the enum's range.
  std::memcpy(&raw, &code, sizeof raw);
  const char *text = result_text(raw);
  return text ? text : "Unknown error";
}
