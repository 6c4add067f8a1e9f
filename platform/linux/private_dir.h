#pragma once
// The user's private folder in a shared temporary directory, for files that
// would otherwise get a predictable name there (the temporary image file, the
// run lock) when the session has no runtime directory of its own.

#include <optional>
#include <string>

namespace padflash::platform::linux_detail {

// $TMPDIR (else /tmp) followed by /padflash-UID, made with mode 0700 when
// missing. nullopt, with a sentence in `why`, when what is there is not a
// directory of this user that nobody else may enter: another user may have
// put it there to block or feed the flasher.
std::optional<std::string> privateFallbackDir(std::string& why);

} // namespace padflash::platform::linux_detail
