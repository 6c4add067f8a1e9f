// The portable half of the system error record: errno's kinds and the names.

#include "padflash/system_error.h"

#include <cerrno>

namespace padflash::platform {

// Zero maps to None, and any code not listed falls to Io.
ErrorKind errnoKind(int error) {
    switch (error) {
    case 0: return ErrorKind::None;
    case ENOENT: return ErrorKind::NotFound;
    case EACCES:
    case EPERM: return ErrorKind::Permission;
    case ENODEV:
    case ENXIO: return ErrorKind::Gone;
    case EPIPE:
    case EPROTO:
    case EILSEQ:
    case EOVERFLOW: return ErrorKind::Protocol;
    default: return ErrorKind::Io;
    }
}

SystemError errnoError(int error) { return SystemError{error, errnoKind(error), errnoText(error)}; }

// The final return covers an enum value that no case names; both it and None give an empty name.
const char* errorKindName(ErrorKind kind) {
    switch (kind) {
    case ErrorKind::None: return "";
    case ErrorKind::NotFound: return "not found";
    case ErrorKind::Permission: return "permission";
    case ErrorKind::Gone: return "gone";
    case ErrorKind::Io: return "I/O";
    case ErrorKind::Protocol: return "protocol";
    }
    return "";
}

} // namespace padflash::platform
