#include "ioctl_bridge.h"

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <linux/usbdevice_fs.h>
#include <sys/ioctl.h>
#include <umockdev.h>

namespace padsim {

// One device on a node, from attach() to detach().
struct IoctlBridge::Attachment {
    NodeHandler* handler = nullptr;
    NodeReadWrite readWrite;
    std::atomic<bool> active = true; // written on the main thread; reads also check it on the worker
};

// A device node path, served from its first attach() until the bridge goes.
// umockdev drops the connections of a node it stops serving, and a program
// whose open descriptor loses its connection is killed by umockdev's preload
// at its next ioctl; a kernel answers ENODEV there. So a node is never given
// back to umockdev: each connection (one per open()) keeps to the device that
// had the node when it was opened, as a kernel's file keeps to its device.
struct IoctlBridge::Node {
    std::string devnode;
    UMockdevIoctlBase* base = nullptr;          // one reference
    std::atomic<Attachment*> current = nullptr; // written on the main thread, read on the worker
};

namespace {

// Offsets in struct usbdevfs_ctrltransfer (x86-64 and every other LP64 ABI).
constexpr std::size_t ControlLengthOffset = 6;
constexpr std::size_t ControlDataOffset = 16;
static_assert(offsetof(usbdevfs_ctrltransfer, wLength) == ControlLengthOffset);
static_assert(offsetof(usbdevfs_ctrltransfer, data) == ControlDataOffset);

struct Delivery {
    IoctlBridge::Attachment* attachment;
    std::unique_ptr<IoctlRequest> request;
};

gboolean deliver(gpointer data) {
    auto* delivery = static_cast<Delivery*>(data);
    if (delivery->attachment->active) delivery->attachment->handler->onIoctl(std::move(delivery->request));
    else delivery->request->complete(-1, ENODEV);
    return G_SOURCE_REMOVE;
}

void dropDelivery(gpointer data) { std::unique_ptr<Delivery> owned(static_cast<Delivery*>(data)); }

constexpr const char* AttachmentKey = "padsim-attachment";

// Worker thread, as a program opens the node.
void onClientConnected(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer userData) {
    const auto* node = static_cast<IoctlBridge::Node*>(userData);
    g_object_set_data(G_OBJECT(client), AttachmentKey, node->current.load());
}

// The device the client's descriptor was opened on; null when no device had the node.
IoctlBridge::Attachment* attachmentOf(UMockdevIoctlClient* client) {
    return static_cast<IoctlBridge::Attachment*>(g_object_get_data(G_OBJECT(client), AttachmentKey));
}

// Worker thread: fetch the buffers, then hand the request to the main loop.
// An idle source rather than g_main_context_invoke, which would run the
// handler right here when the main context happens to be free.
gboolean handOver(IoctlBridge::Attachment* attachment, std::unique_ptr<IoctlRequest> request) {
    if (!request->resolve()) {
        request->complete(-1, EFAULT);
        return TRUE;
    }
    auto delivery = std::make_unique<Delivery>(Delivery{attachment, std::move(request)});
    GSource* source = g_idle_source_new();
    g_source_set_callback(source, deliver, delivery.release(), dropDelivery);
    g_source_attach(source, g_main_context_default());
    g_source_unref(source);
    return TRUE;
}

gboolean onHandleIoctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer) {
    auto* attachment = attachmentOf(client);
    if (!attachment) {
        umockdev_ioctl_client_complete(client, -1, ENODEV);
        return TRUE;
    }
    return handOver(attachment, std::make_unique<IoctlRequest>(client, umockdev_ioctl_client_get_request(client)));
}

gboolean onHandleWrite(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer) {
    auto* attachment = attachmentOf(client);
    if (!attachment) {
        umockdev_ioctl_client_complete(client, -1, ENODEV);
        return TRUE;
    }
    if (!attachment->readWrite.writesToHandler) return FALSE;
    return handOver(attachment, std::make_unique<IoctlRequest>(client, 0, true));
}

// Decided right here, so that a read which is left to the node's file can
// block there (or answer EAGAIN) exactly as that file does.
gboolean onHandleRead(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer) {
    const auto* attachment = attachmentOf(client);
    if (!attachment || attachment->active || attachment->readWrite.readErrorOnceDetached == 0) return FALSE;
    umockdev_ioctl_client_complete(client, -1, attachment->readWrite.readErrorOnceDetached);
    return TRUE;
}

} // namespace

IoctlRequest::IoctlRequest(UMockdevIoctlClient* client, unsigned long code, bool write)
    : client_(static_cast<UMockdevIoctlClient*>(g_object_ref(client))), code_(code), write_(write) {
    if (const char* node = umockdev_ioctl_client_get_devnode(client)) devnode_ = node;
}

IoctlRequest::~IoctlRequest() {
    if (!completed_) complete(-1, EIO);
    if (controlData_) g_object_unref(controlData_);
    if (argument_) g_object_unref(argument_);
    g_object_unref(client_);
}

bool IoctlRequest::resolve() {
    if (write_) {
        // umockdev has fetched the written bytes already.
        if (UMockdevIoctlData* bytes = umockdev_ioctl_client_get_arg(client_))
            argument_ = static_cast<UMockdevIoctlData*>(g_object_ref(bytes));
        return true;
    }
    const std::size_t size = _IOC_SIZE(code_);
    if (size == 0 || _IOC_DIR(code_) == _IOC_NONE) return true;
    UMockdevIoctlData* pointer = umockdev_ioctl_client_get_arg(client_);
    GError* error = nullptr;
    argument_ = umockdev_ioctl_data_resolve(pointer, 0, size, &error);
    if (!argument_) {
        g_clear_error(&error);
        return false;
    }
    if (code_ != USBDEVFS_CONTROL || static_cast<std::size_t>(argument_->data_len) < sizeof(usbdevfs_ctrltransfer))
        return true;
    std::uint16_t length = 0;
    std::memcpy(&length, argument_->data + ControlLengthOffset, sizeof length);
    void* data = nullptr;
    std::memcpy(&data, argument_->data + ControlDataOffset, sizeof data);
    if (length == 0 || data == nullptr) return true;
    controlData_ = umockdev_ioctl_data_resolve(argument_, ControlDataOffset, length, &error);
    if (!controlData_) {
        g_clear_error(&error);
        return false;
    }
    return true;
}

std::span<std::uint8_t> IoctlRequest::argument() {
    if (!argument_) return {};
    return {argument_->data, static_cast<std::size_t>(argument_->data_len)};
}

std::span<std::uint8_t> IoctlRequest::controlData() {
    if (!controlData_) return {};
    return {controlData_->data, static_cast<std::size_t>(controlData_->data_len)};
}

void IoctlRequest::complete(long result, int error) {
    if (completed_) return;
    completed_ = true;
    umockdev_ioctl_client_complete(client_, result, error);
}

IoctlBridge::IoctlBridge(UMockdevTestbed* testbed) : testbed_(testbed) {}

IoctlBridge::~IoctlBridge() {
    for (auto& [devnode, node] : nodes_) {
        umockdev_testbed_detach_ioctl(testbed_, devnode.c_str(), nullptr);
        g_object_unref(node->base);
    }
}

IoctlBridge::Node* IoctlBridge::serve(const std::string& devnode) {
    if (const auto found = nodes_.find(devnode); found != nodes_.end()) return found->second.get();
    auto node = std::make_unique<Node>();
    node->devnode = devnode;
    node->base = umockdev_ioctl_base_new();
    g_signal_connect(node->base, "client-connected", G_CALLBACK(onClientConnected), node.get());
    g_signal_connect(node->base, "handle-ioctl", G_CALLBACK(onHandleIoctl), node.get());
    g_signal_connect(node->base, "handle-write", G_CALLBACK(onHandleWrite), node.get());
    g_signal_connect(node->base, "handle-read", G_CALLBACK(onHandleRead), node.get());
    GError* error = nullptr;
    if (!umockdev_testbed_attach_ioctl(testbed_, devnode.c_str(), node->base, &error)) {
        std::fprintf(stderr, "padsim: cannot serve %s: %s\n", devnode.c_str(), error ? error->message : "?");
        g_clear_error(&error);
        g_object_unref(node->base);
        return nullptr;
    }
    return nodes_.emplace(devnode, std::move(node)).first->second.get();
}

bool IoctlBridge::attach(const std::string& devnode, NodeHandler& handler, NodeReadWrite readWrite) {
    Node* node = serve(devnode);
    if (!node) return false;
    detach(devnode);
    auto attachment = std::make_unique<Attachment>();
    attachment->handler = &handler;
    attachment->readWrite = readWrite;
    node->current = attachment.get();
    attachments_.push_back(std::move(attachment));
    return true;
}

void IoctlBridge::detach(const std::string& devnode) {
    const auto found = nodes_.find(devnode);
    if (found == nodes_.end()) return;
    if (Attachment* attachment = found->second->current.exchange(nullptr)) attachment->active = false;
}

} // namespace padsim
