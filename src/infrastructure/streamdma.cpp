/*
 * Loads libstreamdma once per process under a mutex, binds its eight entry points and keeps it
 * open for good. Each Streamdma opens one device, takes a single DMA buffer of
 * DEFAULT_TRANSFER_SIZE bytes on first need, and passes every transfer through transfer(), which
 * prints the failure line on a negative result. _oneway_transfer and send work through that buffer
 * under mu_, while recv reads into a vector of its own. The destructor frees the buffer before it
 * destroys the device.
 */
#include "infrastructure/streamdma.hpp"

#include <cstring>
#include <dlfcn.h>
#include <filesystem>
#include <memory>

#include <fmt/format.h>

#include "infrastructure/config.hpp"
#include "support/errors.hpp"

namespace selka::infrastructure {

namespace streamdma {

namespace {

// Serialises the first load, so that threads calling at the same time load the library only once.
std::mutex g_loadMu;
std::unique_ptr<const Library> g_lib;  // set once, never released

// dlerror gives null when no error is recorded.
std::string dlText() {
    const char* e = ::dlerror();
    return e ? e : "unknown error";
}

template <class F>
void bind(Library& lib, F& entry, const char* name) {
    ::dlerror();
    // The dlerror() call just above clears any earlier error, so the text read after a failed
    // lookup belongs to this lookup.
    void* sym = ::dlsym(lib.handle, name);
    if (sym == nullptr) {
        // The text is read before dlclose, which may record an error of its own. Closing here
        // leaves no library open, and g_lib stays unset, so the next call tries again.
        const std::string why = dlText();
        ::dlclose(lib.handle);
        throw AttributeError(fmt::format("{}: undefined symbol: {} ({})", lib.path, name, why));
    }
    entry = reinterpret_cast<F>(sym);
}

}  // namespace

const Library& libstreamdma() {
    std::lock_guard lock(g_loadMu);
    // Later calls return the same Library without reading the configuration again.
    if (g_lib) return *g_lib;
    auto lib = std::make_unique<Library>();
    // Resolved here, once: a later change of the working directory does not move the library.
    lib->path = std::filesystem::absolute(QueryStreamdmaLibrary()).lexically_normal().string();
    // RTLD_NOW resolves every symbol at load, so an unresolved dependency fails here rather than
    // at the first transfer.
    lib->handle = ::dlopen(lib->path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (lib->handle == nullptr)
        throw Error(fmt::format("cannot load the AXI DMA library {}: {}", lib->path, dlText()));
    bind(*lib, lib->streamdma_init, "streamdma_init");
    bind(*lib, lib->streamdma_destroy, "streamdma_destroy");
    bind(*lib, lib->streamdma_get_dma_tx, "streamdma_get_dma_tx");
    bind(*lib, lib->streamdma_get_dma_rx, "streamdma_get_dma_rx");
    bind(*lib, lib->streamdma_malloc, "streamdma_malloc");
    bind(*lib, lib->streamdma_free, "streamdma_free");
    bind(*lib, lib->streamdma_oneway_transfer, "streamdma_oneway_transfer");
    bind(*lib, lib->streamdma_twoway_transfer, "streamdma_twoway_transfer");
    // The library is published only after all eight bindings succeed.
    g_lib = std::move(lib);
    return *g_lib;
}

}  // namespace streamdma

namespace {

constexpr const char* kFailed = "streamdma: Failed to perform the AXI DMA transfer";

void checkLength(std::int64_t n, const char* name) {
    // The range is 0..67108840 (16777210 * 4), so -1 and 67108841 are both refused.
    if (n < 0 || n > streamdma::DEFAULT_TRANSFER_SIZE)
        throw ValueError(fmt::format("{} {} outside 0..{}", name, n, streamdma::DEFAULT_TRANSFER_SIZE));
}

streamdma::c_streamdma_dev* openDevice(const streamdma::Library& lib) {
    // A null device is refused here, before it can be stored in the const handle.
    auto* dev = lib.streamdma_init();
    if (dev == nullptr) throw SystemError(fmt::format("streamdma_init of {} gave no device", lib.path));
    return dev;
}

}  // namespace

Streamdma::Streamdma(std::ostream& out)
    : lib_(streamdma::libstreamdma()), _streamdma_dev(openDevice(lib_)), out_(out) {}

Streamdma::~Streamdma() {
    // The buffer is freed only if one was obtained, with the same size it was allocated with.
    if (buffer_ != nullptr)
        lib_.streamdma_free(_streamdma_dev, buffer_, static_cast<std::uint64_t>(streamdma::DEFAULT_TRANSFER_SIZE));
    lib_.streamdma_destroy(_streamdma_dev);
}

std::uint8_t* Streamdma::buffer() {
    if (buffer_ == nullptr) {
        // The library hands out the buffer's address itself (typed as a pointer to a pointer).
        void** at = lib_.streamdma_malloc(_streamdma_dev, static_cast<std::uint64_t>(streamdma::DEFAULT_TRANSFER_SIZE));
        if (at == nullptr) throw SystemError(fmt::format("streamdma_malloc of {} gave no buffer", lib_.path));
        buffer_ = reinterpret_cast<std::uint8_t*>(at);
    }
    return buffer_;
}

int Streamdma::transfer(int channel, void* at, std::int64_t length, bool wait) {
    const int rc = lib_.streamdma_oneway_transfer(_streamdma_dev, channel, at, static_cast<std::uint64_t>(length), wait);
    // outMu_ is separate from mu_ because recv calls transfer without holding mu_.
    if (rc < 0) {
        std::lock_guard lock(outMu_);
        out_ << kFailed << '\n';
    }
    return rc;
}

std::pair<int, std::uintptr_t> Streamdma::_oneway_transfer(ExactInt channel, ExactInt datalen, bool wait) {
    // Channel and length are checked before the lock and before any library call.
    if (channel.value() != streamdma::READ && channel.value() != streamdma::WRITE)
        throw ValueError("channel控制读写方向，0读1写");
    checkLength(datalen.value(), "datalen");
    std::lock_guard lock(mu_);
    std::uint8_t* buf = buffer();
    // A write sends only bytes that this call has set, never an earlier transfer's.
    if (channel.value() == streamdma::WRITE) std::memset(buf, 0, static_cast<std::size_t>(datalen.value()));
    const int rc = transfer(static_cast<int>(channel.value()), buf, datalen.value(), wait);
    return {rc, reinterpret_cast<std::uintptr_t>(buf)};
}

int Streamdma::send(ByteView payload) {
    const auto n = static_cast<std::int64_t>(payload.size());
    checkLength(n, "payload length");
    std::lock_guard lock(mu_);
    std::uint8_t* buf = buffer();
    // The copy is skipped for an empty payload; a zero-length write is still made.
    if (n > 0) std::memcpy(buf, payload.data(), payload.size());
    return transfer(streamdma::WRITE, buf, n, true);
}

Bytes Streamdma::recv(ExactInt type_len, ExactInt /*timeout_s*/) {
    checkLength(type_len.value(), "type_len");
    // recv reads into its own vector, so it neither takes mu_ nor touches the DMA buffer.
    Bytes data(static_cast<std::size_t>(type_len.value()));
    std::uint8_t spare = 0;  // an empty read still passes a valid address
    const int rc = transfer(streamdma::READ, data.empty() ? &spare : data.data(), type_len.value(), true);
    // Unlike send, a failed read raises, after transfer has printed the failure line.
    if (rc < 0) throw SystemError(fmt::format("{} (result {})", kFailed, rc));
    return data;
}

}  // namespace selka::infrastructure
