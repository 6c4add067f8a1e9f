#pragma once
// The texts of a run's steps, indexed by RunStep, and what each step is for
// the library: the one table both front-ends and the worker read.

#include <array>
#include <cstddef>
#include <cstdint>

namespace padflash::core {

// RunStep values (indexes of StepTexts).
inline constexpr std::int32_t StepConnect = 0;
inline constexpr std::int32_t StepErase = 1;
inline constexpr std::int32_t StepDownload = 2;
inline constexpr std::int32_t StepExit = 3;
inline constexpr std::int32_t StepExitCalled = 4;
inline constexpr std::int32_t StepEnterIsp = 6;
inline constexpr std::int32_t StepEnterIspOk = 7;
inline constexpr std::int32_t StepEnterIspFailed = 8;
inline constexpr std::int32_t StepVerify = 13;

inline constexpr std::size_t StepTextCount = 14;

// Two of them end in a blank.
inline constexpr std::array<const char*, StepTextCount> StepTexts = {
    "Connect writer... ",
    "MassErase flash...",
    "Download file... ",
    "Exit ISP...",
    "ISP OK!",
    "ISP Faile!",
    "Enter ISP...",
    "Enter ISP OK",
    "Enter ISP Faile",
    "MassErase flash OK",
    "MassErase flash Faile",
    "Download file OK",
    "Download file Faile",
    "Verify flash...",
};

// The library operation a step stands for, as the library names it in its
// failure lines ("erase", "write", "verify", "exit"); null for a step that is
// no library operation.
inline constexpr std::array<const char*, StepTextCount> StepOperations = {
    nullptr, "erase", "write", "exit", "exit", nullptr, nullptr,
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, "verify",
};

// The text of a step; null outside the table.
inline const char* stepText(std::int32_t step) {
    return step >= 0 && static_cast<std::size_t>(step) < StepTextCount ? StepTexts[static_cast<std::size_t>(step)]
                                                                       : nullptr;
}

inline const char* stepOperation(std::int32_t step) {
    return step >= 0 && static_cast<std::size_t>(step) < StepTextCount
               ? StepOperations[static_cast<std::size_t>(step)]
               : nullptr;
}

} // namespace padflash::core
