#pragma once
// Carries the ioctls (and, on device nodes that ask for it, the writes) that
// programs issue on emulated device nodes from umockdev's worker thread to the
// main loop, where the emulated devices live. The worker only fetches the
// memory behind the ioctl's pointers; every decision about a device is taken
// on the main thread, so the devices need no locks. The one answer the worker
// gives itself is whether a read() is left to the node's file, which cannot
// wait for the main loop.

#include <atomic>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <span>
#include <string>

typedef struct _UMockdevTestbed UMockdevTestbed;
typedef struct _UMockdevIoctlClient UMockdevIoctlClient;
typedef struct _UMockdevIoctlData UMockdevIoctlData;
typedef struct _UMockdevIoctlBase UMockdevIoctlBase;

namespace padsim {

// One ioctl, or one write() (code 0, the written bytes as its argument),
// waiting for its answer. Completing it lets the caller go on; one that is
// dropped unanswered fails with EIO, so no caller hangs.
class IoctlRequest {
public:
    IoctlRequest(UMockdevIoctlClient* client, unsigned long code, bool write = false);
    ~IoctlRequest();
    IoctlRequest(const IoctlRequest&) = delete;
    IoctlRequest& operator=(const IoctlRequest&) = delete;

    unsigned long code() const { return code_; }
    bool isWrite() const { return write_; }
    const std::string& devnode() const { return devnode_; }
    // The memory the ioctl argument points to (_IOC_SIZE bytes), or the bytes
    // written; empty when the ioctl passes no buffer.
    std::span<std::uint8_t> argument();
    // The data stage of a USBDEVFS_CONTROL request (wLength bytes).
    std::span<std::uint8_t> controlData();
    // Sends the answer; changes made to argument() and controlData() reach the caller.
    void complete(long result, int error);

    // Worker thread only: fetch the caller's buffers.
    bool resolve();

private:
    UMockdevIoctlClient* client_;
    unsigned long code_;
    bool write_;
    std::string devnode_;
    UMockdevIoctlData* argument_ = nullptr;
    UMockdevIoctlData* controlData_ = nullptr;
    bool completed_ = false;
};

// Receives the ioctls (and writes) of one device node, on the main thread.
class NodeHandler {
public:
    virtual ~NodeHandler() = default;
    virtual void onIoctl(std::unique_ptr<IoctlRequest> request) = 0;
};

// How read() and write() on a node are served. By default the node's file
// serves both, as umockdev made it.
struct NodeReadWrite {
    bool writesToHandler = false;  // write() reaches the handler as a request
    int readErrorOnceDetached = 0; // read() fails with this errno after detach(); 0: the file still answers
};

class IoctlBridge {
public:
    explicit IoctlBridge(UMockdevTestbed* testbed);
    ~IoctlBridge();
    IoctlBridge(const IoctlBridge&) = delete;
    IoctlBridge& operator=(const IoctlBridge&) = delete;

    // Main thread. Routes the ioctls on `devnode`, made through descriptors
    // opened from now on until detach(), to `handler`.
    bool attach(const std::string& devnode, NodeHandler& handler, NodeReadWrite readWrite = {});
    // Main thread. Ioctls (and routed writes) through every descriptor opened
    // on the node so far, also those already on their way, fail with ENODEV
    // from now on; so do those through descriptors opened before the next
    // attach().
    void detach(const std::string& devnode);

    struct Attachment;
    struct Node;

private:
    Node* serve(const std::string& devnode);

    UMockdevTestbed* testbed_;
    // Both kept until the bridge goes: the worker thread may still hold one.
    std::map<std::string, std::unique_ptr<Node>> nodes_;
    std::list<std::unique_ptr<Attachment>> attachments_;
};

} // namespace padsim
