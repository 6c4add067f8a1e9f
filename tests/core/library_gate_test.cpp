// The library gate: one call inside the library at a time.

#include <gtest/gtest.h>

#include <cstring>
#include <optional>

#include "library_gate.h"

namespace {

using padflash::core::LibraryGate;

// What the exports see; they are plain functions, as the library's are.
struct Seen {
    // The gate the exports call back into; the test points it at its own gate before the first
    // call.
    LibraryGate* gate = nullptr;
    // Starts at -1 rather than empty, so finding it empty later proves that outer() stored the
    // refused call's result.
    std::optional<std::int32_t> nested{-1};
    bool idleDuringNested = true;
    bool idleAfterNested = true;
    int innerCalls = 0;
};
// One shared record, because the exports are plain functions and cannot capture; each test resets
// it before use.
Seen seen;

std::int32_t inner() {
    ++seen.innerCalls;
    return 3;
}

std::int32_t outer() {
    seen.idleDuringNested = seen.gate->idle();
    seen.nested = seen.gate->call("Inner");
    seen.idleAfterNested = seen.gate->idle();
    return 7;
}

TEST(LibraryGateTest, ACallMadeDuringAnotherIsRefused) {
    LibraryGate gate([](const char* name) -> LibraryGate::Command {
        // Resolves "Outer" and "Inner" to the two exports; any other name resolves to null.
        return std::strcmp(name, "Outer") == 0 ? outer : std::strcmp(name, "Inner") == 0 ? inner : nullptr;
    });
    seen = Seen{};
    seen.gate = &gate;
    EXPECT_TRUE(gate.idle());
    EXPECT_EQ(gate.call("Outer"), 7);
    EXPECT_FALSE(seen.idleDuringNested);
    EXPECT_EQ(seen.nested, std::nullopt) << "the nested call was not made";
    EXPECT_EQ(seen.innerCalls, 0);
    EXPECT_FALSE(seen.idleAfterNested) << "busy until the outer call returns";
    EXPECT_TRUE(gate.idle());
    EXPECT_EQ(gate.call("Inner"), 3);
    EXPECT_EQ(seen.innerCalls, 1);
}

} // namespace
