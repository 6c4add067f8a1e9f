#pragma once
// The tally of the Windows test programs: one line per check ("ok" or
// "FAIL", with what differed), and a closing "N passed, M failed" line.

#include <cstdio>
#include <string>

namespace windows_test {

class Checks {
public:
    void check(bool ok, const std::string& what, const std::string& detail = {}) {
        std::printf("%s %s%s%s\n", ok ? "ok  " : "FAIL", what.c_str(), ok || detail.empty() ? "" : ": ",
                    ok ? "" : detail.c_str());
        std::fflush(stdout);
        ++(ok ? passed_ : failed_);
    }
    // The program's exit code: 0 when every check passed.
    int finish() const {
        std::printf("%d passed, %d failed\n", passed_, failed_);
        return failed_ == 0 ? 0 : 1;
    }

private:
    int passed_ = 0;
    int failed_ = 0;
};

} // namespace windows_test
