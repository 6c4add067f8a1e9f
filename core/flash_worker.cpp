#include "flash_worker.h"

#include "isp_exports.h"

namespace padflash::core {

void setRunState(std::atomic<std::int32_t>& runState, std::int32_t value) {
    runState.store(value);
    runState.notify_all();
}

void Orvik71K4600ISP::Execute() {
    if (!libraryLoaded_) return; // the run ends by the window's give-up
    runStep_ = StepErase;
    while (runState_.load() == RunRunning) {
        switch (runStep_.load()) {
        case StepErase:
            if (gate_.call(isp_export::USBMassErase165) == 0) runStep_ = StepDownload;
            break;
        case StepDownload:
            if (gate_.call(isp_export::USBDownload165) == 0) runStep_ = StepExit;
            break;
        case StepExit:
            // The step moves on before the call, so a failed exit is not
            // tried again.
            if (gate_.call(isp_export::USBExitIsp, [this] { runStep_ = StepExitCalled; }) == 0)
                setRunState(runState_, RunSucceeded);
            break;
        default:
            // Nothing left to do: sleep until the window ends the run
            // rather than spin.
            runState_.wait(RunRunning);
            break;
        }
    }
}

} // namespace padflash::core
