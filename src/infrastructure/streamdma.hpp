#pragma once
// The AXI DMA stream transport and its binding of libstreamdma, the
// user-space AXI DMA library outside the system.
//
// The library is opened once per process, at first use, from the path of the
// configuration's "streamdma_library" (default "./libstreamdma.so"), made
// absolute against the working directory of that moment; all eight entry
// points below must be exported.
#include <cstddef>
#include <cstdint>
#include <iostream>
#include <mutex>
#include <string>
#include <utility>

#include "support/bytes.hpp"
#include "infrastructure/exactint.hpp"

namespace selka::infrastructure::streamdma {

/// A counted array of the library.
struct c_array {
    int len;
    void* data;
};

/// One DMA channel of the library.
struct c_dma_channel {
    int dir;
    int type;
    int channel_id;
    void* callback;
    void* user_data;
};

/// The geometry of one video frame.
struct c_streamdma_video_frame {
    int height;
    int width;
    int depth;
};

/// The library's device record; the transport only passes its address back.
struct c_streamdma_dev {
    bool initialized;
    int fd;
    c_array dma_tx_chans;
    c_array vdma_rx_chans;
    int num_channels;
    c_dma_channel channels;
};

#if defined(__x86_64__) || defined(__aarch64__)
static_assert(offsetof(c_array, len) == 0 && offsetof(c_array, data) == 8 && sizeof(c_array) == 16);
static_assert(offsetof(c_dma_channel, dir) == 0 && offsetof(c_dma_channel, type) == 4 &&
              offsetof(c_dma_channel, channel_id) == 8 && offsetof(c_dma_channel, callback) == 16 &&
              offsetof(c_dma_channel, user_data) == 24 && sizeof(c_dma_channel) == 32);
static_assert(offsetof(c_streamdma_video_frame, height) == 0 && offsetof(c_streamdma_video_frame, width) == 4 &&
              offsetof(c_streamdma_video_frame, depth) == 8 && sizeof(c_streamdma_video_frame) == 12);
static_assert(offsetof(c_streamdma_dev, initialized) == 0 && offsetof(c_streamdma_dev, fd) == 4 &&
              offsetof(c_streamdma_dev, dma_tx_chans) == 8 && offsetof(c_streamdma_dev, vdma_rx_chans) == 24 &&
              offsetof(c_streamdma_dev, num_channels) == 40 && offsetof(c_streamdma_dev, channels) == 48 &&
              sizeof(c_streamdma_dev) == 80);
#endif

/// 2^24 - 6 samples; only DEFAULT_TRANSFER_SIZE derives from it.
inline constexpr std::int64_t IMAGE_SIZE = 16777210;
/// Size in bytes of the transport's DMA buffer and the largest transfer.
inline constexpr std::int64_t DEFAULT_TRANSFER_SIZE = IMAGE_SIZE * 4;
/// Channel of a read: device into memory.
inline constexpr int READ = 0;
/// Channel of a write: memory to device.
inline constexpr int WRITE = 1;

extern "C" {
using streamdma_init_t = c_streamdma_dev* (*)();
using streamdma_destroy_t = void* (*)(c_streamdma_dev*);
using streamdma_get_dma_tx_t = c_array* (*)(c_streamdma_dev*);
using streamdma_get_dma_rx_t = c_array* (*)(c_streamdma_dev*);
using streamdma_malloc_t = void** (*)(c_streamdma_dev*, std::uint64_t);
using streamdma_free_t = void** (*)(c_streamdma_dev*, void*, std::uint64_t);
using streamdma_oneway_transfer_t = int (*)(c_streamdma_dev*, int, void*, std::uint64_t, bool);
using streamdma_twoway_transfer_t = int (*)(c_streamdma_dev*, int, void*, std::uint64_t, c_streamdma_video_frame*, int,
                                            void*, std::uint64_t, c_streamdma_video_frame*, bool);
}

/// The open library and its eight entry points. It stays open for the life
/// of the process.
struct Library {
    /// Absolute path the library was opened from.
    std::string path;
    void* handle = nullptr;
    streamdma_init_t streamdma_init = nullptr;
    streamdma_destroy_t streamdma_destroy = nullptr;
    streamdma_get_dma_tx_t streamdma_get_dma_tx = nullptr;
    streamdma_get_dma_rx_t streamdma_get_dma_rx = nullptr;
    streamdma_malloc_t streamdma_malloc = nullptr;
    streamdma_free_t streamdma_free = nullptr;
    streamdma_oneway_transfer_t streamdma_oneway_transfer = nullptr;
    streamdma_twoway_transfer_t streamdma_twoway_transfer = nullptr;
};

/// The library, opened at the first call (immediate binding, symbols local to
/// it) and kept for the process. Failures leave nothing behind, so a later
/// call tries again: a file that cannot be opened raises selka::Error, a
/// missing entry point AttributeError; both texts name the absolute path.
const Library& libstreamdma();

}  // namespace selka::infrastructure::streamdma

namespace selka::infrastructure {

/// AXI DMA stream transport: one device, opened by the constructor and released
/// with its one DMA buffer by the destructor. A failed transfer prints
/// "streamdma: Failed to perform the AXI DMA transfer" on the output stream.
/// Transfers through the DMA buffer are serialised; recv does not use it.
class Streamdma {
    const streamdma::Library& lib_;  // first: the device handle is made from it

public:
    /// Opens the device (loading the library at first use). A null device
    /// raises SystemError. Failure lines go to `out`.
    explicit Streamdma(std::ostream& out = std::cout);
    Streamdma(const Streamdma&) = delete;
    Streamdma& operator=(const Streamdma&) = delete;
    ~Streamdma();

    /// One transfer of `datalen` bytes on `channel` (0 read, 1 write) through
    /// the transport's DMA buffer, which is zero-filled first for a write.
    /// Returns (result code, buffer address); the address holds the data read
    /// until the next transfer. ValueError "channel控制读写方向，0读1写" for another
    /// channel, ValueError for a length outside 0..DEFAULT_TRANSFER_SIZE, both
    /// before any library call; SystemError when no buffer can be had.
    std::pair<int, std::uintptr_t> _oneway_transfer(ExactInt channel,
                                                    ExactInt datalen = streamdma::DEFAULT_TRANSFER_SIZE,
                                                    bool wait = true);
    /// Writes `payload` to the device; returns the result code (negative after
    /// the failure line). ValueError for a payload above DEFAULT_TRANSFER_SIZE.
    int send(ByteView payload);
    /// Reads exactly `type_len` bytes from the device. A failed transfer prints
    /// the failure line and raises SystemError. ValueError for a length outside
    /// 0..DEFAULT_TRANSFER_SIZE. `timeout_s` has no effect.
    Bytes recv(ExactInt type_len, ExactInt timeout_s = 3);

    /// The device handle from streamdma_init.
    streamdma::c_streamdma_dev* const _streamdma_dev;

private:
    std::uint8_t* buffer();  // the DMA buffer, obtained at first need; caller holds mu_
    int transfer(int channel, void* at, std::int64_t length, bool wait);

    std::ostream& out_;
    std::mutex outMu_;  // failure lines of concurrent transfers stay whole
    std::mutex mu_;     // the DMA buffer serves one transfer at a time
    std::uint8_t* buffer_ = nullptr;
};

}  // namespace selka::infrastructure
