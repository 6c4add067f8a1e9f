// The shared library as the flasher sees it: loaded by file name, exports
// found by name. Only paths that touch no device run here; the logic behind
// them is tested on fakes.

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "isp_exports.h"

namespace {

// These are globals because a handler is a plain function pointer with no context to carry a test
// object.
std::vector<std::string> received;
void recordMessage(const char* text) { received.emplace_back(text); }
std::vector<std::string> failures;
void recordFailure(const char* line) { failures.emplace_back(line); }

// Each test loads the library afresh, routes its messages into received and gives it an empty
// private Temp folder, so no temporary image is there.
class Exports : public ::testing::Test {
protected:
    void SetUp() override {
        // RTLD_NOW resolves every symbol at load, so a broken library fails here. RTLD_LOCAL keeps
        // its symbols out of the global namespace, so only dlsym reaches them.
        library = dlopen(ISP_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(library, nullptr) << dlerror();
        received.clear();
        auto setHandler = resolve<IspSetMessageHandlerFn>(isp_export::SetMessageHandler);
        ASSERT_NE(setHandler, nullptr);
        setHandler(&recordMessage);

        // The folder is named after the process id so concurrent runs do not share a Temp folder.
        tempDir = std::filesystem::temp_directory_path() / ("isplib_exports_" + std::to_string(::getpid()));
        std::filesystem::create_directories(tempDir);
        ::setenv("Temp", tempDir.c_str(), 1);
    }
    void TearDown() override {
        // Resolving needs the library still loaded, so the handler is reset before dlclose.
        if (auto setHandler = resolve<IspSetMessageHandlerFn>(isp_export::SetMessageHandler)) setHandler(nullptr);
        if (library) dlclose(library);
        std::error_code ignored;
        std::filesystem::remove_all(tempDir, ignored);
    }

    // Gives null when the library failed to load instead of passing a null handle to dlsym.
    template <typename Fn>
    Fn resolve(const char* name) const {
        return library ? reinterpret_cast<Fn>(dlsym(library, name)) : nullptr;
    }

    void* library = nullptr;
    std::filesystem::path tempDir;
};

TEST_F(Exports, EveryExportIsFoundByName) {
    for (const char* name :
         {isp_export::USBReconnect, isp_export::USBMassErase165, isp_export::USBDownload165, isp_export::USBVerify165,
          isp_export::USBExitIsp, isp_export::ReadFlash, isp_export::Test, isp_export::SetMessageHandler,
          isp_export::SetFailureHandler, isp_export::USBStopAtNextPage}) {
        EXPECT_NE(dlsym(library, name), nullptr) << name;
    }
    // Internals stay inside.
    EXPECT_EQ(dlsym(library, "_ZN8padflash3isp4TestERNS0_13MessageOutputE"), nullptr);
}

TEST_F(Exports, TestAnswersThroughTheHandler) {
    // Test reports success as 1 and its text reaches the installed handler.
    EXPECT_EQ(resolve<IspCommandFn>(isp_export::Test)(), 1);
    EXPECT_EQ(received, std::vector<std::string>{"ReadProtect Function OK !!!"});
}

TEST_F(Exports, WithoutHandlerTheTextGoesToStandardError) {
    // With the handler set to null, the text goes to standard error instead of received.
    resolve<IspSetMessageHandlerFn>(isp_export::SetMessageHandler)(nullptr);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(resolve<IspCommandFn>(isp_export::Test)(), 1);
    EXPECT_NE(::testing::internal::GetCapturedStderr().find("ReadProtect Function OK !!!"), std::string::npos);
    EXPECT_TRUE(received.empty());
}

TEST_F(Exports, MissingImageFailsDownloadAndVerify) {
    // With no image in Temp, the return conventions differ: download reports failure as 1 and
    // shows nothing, while verify returns 0 and shows one message.
    EXPECT_EQ(resolve<IspCommandFn>(isp_export::USBDownload165)(), 1);
    EXPECT_TRUE(received.empty());
    EXPECT_EQ(resolve<IspCommandFn>(isp_export::USBVerify165)(), 0);
    EXPECT_EQ(received, std::vector<std::string>{"Open file error !!"});
}

TEST_F(Exports, FailedExportTellsItsLineToTheFailureHandler) {
    failures.clear();
    const auto setFailureHandler = resolve<IspSetFailureHandlerFn>(isp_export::SetFailureHandler);
    ASSERT_NE(setFailureHandler, nullptr);
    setFailureHandler(&recordFailure);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(resolve<IspCommandFn>(isp_export::USBDownload165)(), 1);
    const std::string standardError = ::testing::internal::GetCapturedStderr();
    setFailureHandler(nullptr);
    // The same line as standard error gets, and no message box.
    ASSERT_EQ(failures.size(), 1U);
    // rfind with position 0 only matches at the start, so this is a prefix check.
    EXPECT_EQ(failures[0].rfind("write failed: cannot read the temporary image file ", 0), 0U) << failures[0];
    // Standard error carries the same line after a fixed prefix.
    EXPECT_NE(standardError.find("71K4600S: " + failures[0]), std::string::npos) << standardError;
    EXPECT_TRUE(received.empty());
}

TEST_F(Exports, ReadFlashIntoAMissingFolder) {
    const std::string path = (tempDir / "missing" / "dump.bin").string();
    // A path whose folder does not exist makes ReadFlash return 1 and show one message.
    EXPECT_EQ(resolve<IspReadFlashFn>(isp_export::ReadFlash)(path.c_str()), 1);
    EXPECT_EQ(received, std::vector<std::string>{"Open file error !!"});
}

} // namespace
