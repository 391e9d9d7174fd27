// The capture task tables' frame path: which captured frames a link's table
// takes (addressee, sender, transit node; IPv4/UDP for the second back end),
// (only its relayed replies of this board), how their key and payload are
// read, the replies kept for later requests, and filling, refusing and
// collecting requests.
// Input: flags (bit 0 second back end, bit 1 link filter on, bit 2 relay on,
// bit 3 the request wants the transit node, bit 4 the request holds the transit
// node, bit 5 relay off once the request is registered), wanted count, wanted length
// (2 bytes, big-endian), board MAC, host MAC, transit node MAC (6 each), then
// frames, each a 2-byte big-endian size and its bytes; half of the frames come
// before the request is registered.
#include <algorithm>
#include <cstdlib>
#include <optional>
#include <vector>

#include "harness.hpp"
#include "infrastructure/myri_job.hpp"
#include "infrastructure/task.hpp"

namespace {

using namespace selka;
using namespace selka::infrastructure;

template <class Task, class Table>
void drive(std::uint8_t flags, std::int64_t cnt, std::int64_t length, const MacBytes& board, const MacBytes& host,
           const MacBytes& node, const std::vector<Bytes>& frames, std::size_t offset) {
    Table table;
    if (flags & 2) table.configure({.host = host, .board = board}, {.seconds = 60, .frames = 3});
    if (flags & 4) table.set_relay(node);
    const std::size_t early = frames.size() / 2;
    for (std::size_t i = 0; i < early; ++i) table.process(frames[i]);
    auto q = std::make_shared<TokenQueue>(cnt);
    std::shared_ptr<Task> task;
    selka::fuzz::expectErrors([&] { task = std::make_shared<Task>((flags & 8) ? node : board, length, cnt, q); });
    if (!task) return;
    std::optional<typename Table::RelayHold> hold;
    if (flags & 16) hold = table.hold_relay(node);
    if (!table.registry(task)) std::abort();  // the first request for a key is always installed
    if (flags & 32) table.set_relay(std::nullopt);
    for (std::size_t i = early; i < frames.size(); ++i) selka::fuzz::expectErrors([&] { table.process(frames[i]); });
    const auto got = task->get_cache();
    hold.reset();
    // one token per stored payload, never more than wanted
    if (static_cast<std::int64_t>(got.size()) != q->size() || task->get_size() != q->size()) std::abort();
    if (static_cast<std::int64_t>(got.size()) > std::max<std::int64_t>(cnt, 0)) std::abort();
    // With the link filter on, a frame of the transit node counts only when it
    // relays a reply of this board to this host.
    const auto relaysForBoard = [&](const Bytes& f) {
        if (!(flags & 2) || node == board || !std::equal(node.begin(), node.end(), f.begin() + 6)) return true;
        return f.size() >= 48 && std::equal(f.begin() + 14, f.begin() + 18, "RLAY") &&
               std::all_of(f.begin() + 18, f.begin() + 22, [](std::uint8_t b) { return b == 0; }) &&
               std::equal(host.begin(), host.end(), f.begin() + 34) && std::equal(board.begin(), board.end(), f.begin() + 40);
    };
    // every payload is the tail of a frame that carries the request's key
    for (const auto& p : got) {
        const bool found = std::any_of(frames.begin(), frames.end(), [&](const Bytes& f) {
            return f.size() >= 14 && f.size() - std::min(offset, f.size()) == p.size() &&
                   std::equal(p.begin(), p.end(), f.end() - static_cast<std::ptrdiff_t>(p.size())) &&
                   std::equal(task->key.begin(), task->key.begin() + 6, f.begin() + 6) && relaysForBoard(f);
        });
        if (!found) std::abort();
    }
    // collected, the key is free again
    if (!table.registry(std::make_shared<Task>((flags & 8) ? node : board, length, 1, std::make_shared<TokenQueue>(1))))
        std::abort();
    // Relay off and no request holds the node: none of its frames is kept any more.
    if ((flags & 2) && node != board) {
        table.set_relay(std::nullopt);
        for (auto f : frames) {
            if (f.size() < 12) continue;
            std::copy(node.begin(), node.end(), f.begin() + 6);
            const auto before = table.unclaimed();
            table.process(f);
            if (before < 3 && table.unclaimed() > before) std::abort();
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 22) return 0;
    const std::uint8_t flags = data[0];
    const std::int64_t cnt = static_cast<std::int8_t>(data[1]) % 8;
    const std::int64_t length = (data[2] << 8) | data[3];
    MacBytes board{}, host{}, node{};
    std::copy_n(data + 4, 6, board.begin());
    std::copy_n(data + 10, 6, host.begin());
    std::copy_n(data + 16, 6, node.begin());
    std::vector<Bytes> frames;
    for (std::size_t at = 22; at + 2 <= size && frames.size() < 64;) {
        const std::size_t n = std::min<std::size_t>((data[at] << 8) | data[at + 1], size - at - 2);
        frames.emplace_back(data + at + 2, data + at + 2 + n);
        at += 2 + n;
    }
    if (flags & 1) drive<CaptureTaskMyri, TaskSchedulerMyri>(flags, cnt, length, board, host, node, frames, 42);
    else drive<CaptureTask, TaskScheduler>(flags, cnt, length, board, host, node, frames, 14);
    return 0;
}
