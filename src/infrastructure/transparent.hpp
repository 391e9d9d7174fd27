#pragma once
// The Ethernet command frame, the relay header, the relay mode (Transparent)
// and a raw Ethernet endpoint for a transit node (Transit, Linux only).
//
// Ethernet command frame: destination MAC (6), source MAC (6), payload length
// (16-bit big-endian, where Ethernet II has its EtherType), payload.
// Relayed frame: an outer header to the transit node whose length counts the
// inner frame alone, a 20-byte relay header ("RLAY", six zero bytes, 16-bit
// big-endian time-out in whole seconds rounded up, eight zero bytes), then the
// inner frame. Relayed replies carry the same 34-byte prefix.
#include <array>
#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "infrastructure/boarddriver.hpp"
#include "support/bytes.hpp"
#include "infrastructure/packetsocket.hpp"

namespace selka::infrastructure {

/// MAC text of bytes: two lower-case hexadecimal digits per byte joined by ':'.
std::string MacFromBytes(ByteView bytecodes);
/// Bytes of a ':'-separated MAC text, each group read as a base-16 number.
/// Raises ValueError "无法识别的MAC地址格式" unless there are exactly 6 groups,
/// ValueError for a group that is no number, OverflowError for one above 255.
MacBytes MacToBytes(std::string_view mac);

/// Length of the Ethernet command frame header.
inline constexpr std::size_t FRAME_HEADER_LEN = 14;

/// The 14-byte header of an Ethernet command frame. MACs must be exactly 6
/// bytes (ValueError "无法识别的MAC地址格式"); a length above 65535 raises PackingError.
std::array<std::uint8_t, FRAME_HEADER_LEN> pack_frame_header(ByteView dst, ByteView src, std::size_t length);
/// A whole Ethernet command frame: header and payload.
Bytes ethernet_frame(ByteView dst, ByteView src, ByteView payload);

/// The header of a received frame; reading it is bounds-checked.
struct FrameHeader {
    MacBytes dst;
    MacBytes src;
    std::uint16_t length;
};
/// The header of `frame`, or none when the frame is shorter than 14 bytes.
std::optional<FrameHeader> parse_frame_header(ByteView frame);

/// An object that holds an AWG board object: the relay mode switches that board.
/// The AWG driver implements it.
class HasBoardHandle {
public:
    virtual ~HasBoardHandle() = default;
    /// The board object the driver holds.
    virtual BoardDriver& board_handle() = 0;
};

/// One element handed to the relay mode: a board object contributes itself, an
/// AWG driver its board object, anything else nothing.
class DeviceRef {
public:
    template <class T>
        requires(!std::is_same_v<std::remove_cvref_t<T>, DeviceRef>)
    DeviceRef(T&& device) {  // NOLINT: implicit, so that lists of mixed devices read naturally
        using U = std::remove_cvref_t<T>;
        if constexpr (std::is_pointer_v<U>) {
            using P = std::remove_cv_t<std::remove_pointer_t<U>>;
            if (device != nullptr) {
                if constexpr (std::is_base_of_v<BoardDriver, P>) board_ = device;
                else if constexpr (std::is_base_of_v<HasBoardHandle, P>) board_ = &device->board_handle();
            }
        } else if constexpr (requires { { device.get() } -> std::convertible_to<const volatile void*>; }) {
            board_ = DeviceRef(device.get()).board_;  // a smart pointer counts as what it points to
        } else if constexpr (std::is_base_of_v<BoardDriver, U>) {
            board_ = const_cast<BoardDriver*>(static_cast<const BoardDriver*>(&device));
        } else if constexpr (std::is_base_of_v<HasBoardHandle, U>) {
            board_ = &const_cast<U&>(device).board_handle();
        }
    }
    /// The board object, or null when the element contributes none.
    BoardDriver* board() const { return board_; }

private:
    BoardDriver* board_ = nullptr;
};

/// Relay mode: switches the links of a set of board objects into and out of
/// relay mode. The boards must outlive the object.
class Transparent {
public:
    /// "RLAY" and 16 zero bytes; its first 8 bytes are the relay tag, its length
    /// the relay header's.
    static constexpr std::array<std::uint8_t, 20> RLAY_FLAG = {'R', 'L', 'A', 'Y'};
    /// The relay tag: "RLAY" and four zero bytes, right after the outer header.
    static constexpr std::size_t TAG_LEN = 8;
    /// The outer header and the relay header in front of a relayed frame (34 bytes).
    static constexpr std::size_t PREFIX_LEN = FRAME_HEADER_LEN + RLAY_FLAG.size();

    /// A board object, an AWG driver (its board object), or anything else (no board).
    explicit Transparent(DeviceRef device);
    /// A list: each element is taken as above, in order.
    explicit Transparent(const std::vector<DeviceRef>& devices);
    /// A list of any element type (board pointers, driver pointers, ...), taken the same way.
    template <class T>
    explicit Transparent(const std::vector<T>& devices) {
        for (const auto& d : devices)
            if (auto* b = DeviceRef(d).board()) handles.push_back(b);
    }
    Transparent(std::initializer_list<DeviceRef> devices);

    /// Switches on the link of every board the configuration routes through a
    /// transit node. Raises AttributeError for a board without a MAC text.
    void enable();
    /// Switches every board's link off.
    void disable();
    /// Does nothing.
    template <class... A>
    void operator()(A&&...) const {}

    /// Switched on for a scope: enables on construction, disables on destruction.
    class Scope {
    public:
        explicit Scope(Transparent& t) : t_(t) { t_.enable(); }
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;
        ~Scope() { t_.disable(); }

    private:
        Transparent& t_;
    };
    /// Enables now and disables when the returned scope ends (exceptions pass through).
    [[nodiscard]] Scope enabled() { return Scope(*this); }

    /// The relayed frame for board `dst` sent from `src`: outer header to the
    /// board's transit node, relay header with `timeout` rounded up, `payload`.
    /// Raises TypeError when the board has no transit node, OverflowError for a
    /// time-out outside 0..65535 s, PackingError for a payload above 65535 bytes.
    static Bytes pack(ByteView dst, ByteView src, ByteView payload, double timeout = 0);
    /// Each relayed frame without its 34-byte prefix (empty when shorter).
    static std::vector<Bytes> unpack(const std::vector<Bytes>& payload);

    /// The board objects, in the order found.
    std::vector<BoardDriver*> handles;
};

/// Link-level address of a received frame, as the packet socket reports it.
struct LinkAddress {
    std::string ifname;
    int protocol = 0;
    int pkttype = 0;
    int hatype = 0;
    Bytes addr;
};

/// Raw Ethernet endpoint of a transit node on a Linux host: sends Ethernet
/// command frames from one interface and receives the raw frames seen on it.
/// Needs the raw-network privilege. close() may come from any thread: it wakes
/// the calls under way and returns once they have left, so the endpoint may be
/// destroyed next; they raise ConnectionError "Transit is closed", as every
/// later call does. The destructor closes first.
class Transit {
public:
    /// All link-layer protocols. The C library's <linux/if_ether.h> has a macro
    /// of this name (same value); it is held back here so that headers can come in any order.
#pragma push_macro("ETH_P_ALL")
#undef ETH_P_ALL
    static constexpr int ETH_P_ALL = 3;
#pragma pop_macro("ETH_P_ALL")

    /// One received frame split into its parts (parts of a short frame are short or empty).
    struct Frame {
        Bytes macs;    ///< bytes 0..11: destination and source MAC
        Bytes length;  ///< bytes 12..13: the length field, undecoded
        Bytes payload; ///< bytes 14..
        LinkAddress address;
    };

    /// Opens the sending and receiving packet sockets, both bound to `net_interface`.
    /// Raises std::system_error without privilege or for an unknown interface.
    explicit Transit(std::string net_interface);
    Transit(const Transit&) = delete;
    Transit& operator=(const Transit&) = delete;
    ~Transit();

    /// Sends one Ethernet command frame; an empty payload sends nothing.
    void send(ByteView dst, ByteView src, ByteView payload);
    /// Waits without limit for one frame (at most 4096 bytes are kept).
    Frame receive();
    /// Waits at most `timeout` seconds for one frame.
    std::optional<Frame> receive(double timeout);
    /// Closes both sockets once the calls under way have been woken and have
    /// left; harmless when closed. From inside a call it does not wait for it.
    void close();

    const std::string net_interface;

private:
    std::optional<Frame> receiveBy(const SharedSocket::Use& use, LinkClock::time_point deadline);

    PacketSocket sock_;
    PacketSocket recvsock_;
};

}  // namespace selka::infrastructure
