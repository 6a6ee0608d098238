// SPDX-License-Identifier: GPL-2.0-or-later
#include "sim/clock.h"

#include <time.h>

#include <algorithm>
#include <chrono>

namespace sim {

namespace {

std::atomic<uint64_t> g_next_id{1};

// What one thread holds of the machine it works on: its address latch and,
// as a worker, its lane of time.
struct ThreadState {
    uint64_t owner = 0;
    bool worker = false;
    size_t lane = 0;
    uint64_t now_ns = 0;
    uint32_t address = 0;
    // A worker's accesses and waits, added to the run's when it leaves.
    uint64_t ports = 0, waits = 0;
};
thread_local ThreadState t_state;

ThreadState& state_for(uint64_t id) {
    if (t_state.owner != id) t_state = ThreadState{id, false, 0, 0, 0, 0, 0};
    return t_state;
}

uint64_t monotonic_ns() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return uint64_t(ts.tv_sec) * 1000000000u + uint64_t(ts.tv_nsec);
}

}  // namespace

uint32_t& address_latch(uint64_t machine_id) { return state_for(machine_id).address; }

Timeline::Timeline() : id_(g_next_id.fetch_add(1)) {}

uint64_t Timeline::now() const {
    if (real_time_) return monotonic_ns() - real_origin_ns_;
    const ThreadState& t = state_for(id_);
    return t.worker ? t.now_ns : main_ns_;
}

void Timeline::advance(uint64_t ns) {
    if (real_time_) return;
    ThreadState& t = state_for(id_);
    if (!t.worker) {
        main_ns_ += ns;
        return;
    }
    t.now_ns += ns;
    if (!ordered_ || ns == 0) return;
    std::lock_guard<std::mutex> lock(mu_);
    lanes_[t.lane]->now_ns = t.now_ns;
    ++moves_;
    wake_earliest();
}

void Timeline::access() {
    if (real_time_) {
        ports_.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    ThreadState& t = state_for(id_);
    if (!t.worker) {  // no worker runs while the main lane works
        ports_.fetch_add(1, std::memory_order_relaxed);
        main_ns_ += kPortAccessNs;
        return;
    }
    ++t.ports;
    std::unique_lock<std::mutex> lock(mu_, std::defer_lock);
    if (ordered_) {
        lock.lock();
        wait_turn(lock, t.lane);
    }
    const uint64_t start = book(t.now_ns);
    if (start != t.now_ns) ++t.waits;
    t.now_ns = start + kPortAccessNs;
    if (!ordered_) return;
    lanes_[t.lane]->now_ns = t.now_ns;
    ++moves_;
    wake_earliest();
}

bool Timeline::earliest(size_t lane) const {
    const uint64_t at = lanes_[lane]->now_ns;
    for (size_t j = 0; j < lanes_.size(); ++j) {
        const Lane& o = *lanes_[j];
        if (j == lane || !o.active) continue;
        if (o.now_ns < at || (o.now_ns == at && j < lane)) return false;
    }
    return true;
}

void Timeline::wake_earliest() {
    Lane* first = nullptr;
    for (const std::unique_ptr<Lane>& l : lanes_)
        if (l->active && (!first || l->now_ns < first->now_ns)) first = l.get();
    if (first && first->waiting) first->turn.notify_one();
}

// Sleeps until no other lane stands earlier: every lane that could still
// ask for an earlier slot has asked. A lane that makes no move for
// kStallNs of real time (blocked outside the simulation) is passed over,
// and the break counted, rather than hanging the run.
void Timeline::wait_turn(std::unique_lock<std::mutex>& lock, size_t lane) {
    Lane& me = *lanes_[lane];
    while (!earliest(lane)) {
        const uint64_t seen = moves_;
        me.waiting = true;
        const bool timed_out = me.turn.wait_for(lock, std::chrono::nanoseconds(kStallNs)) == std::cv_status::timeout;
        me.waiting = false;
        if (timed_out && moves_ == seen && !earliest(lane)) {
            breaks_.fetch_add(1, std::memory_order_relaxed);
            return;
        }
    }
}

Timeline::Chunk* Timeline::bus_chunk(uint64_t c) {
    if (c >= kChunks) return nullptr;
    std::atomic<Chunk*>& slot = chunks_[static_cast<size_t>(c)];
    Chunk* chunk = slot.load(std::memory_order_acquire);
    if (chunk != nullptr) return chunk;
    Chunk* fresh = new Chunk{};
    if (!slot.compare_exchange_strong(chunk, fresh, std::memory_order_acq_rel)) {
        delete fresh;  // another lane made it first
        return chunk;
    }
    for (size_t m = chunks_made_.load(); m <= c && !chunks_made_.compare_exchange_weak(m, c + 1);) {
    }
    return fresh;
}

void Timeline::bus_clear() {
    if (!chunks_) return;
    for (size_t c = 0; c < chunks_made_.load(); ++c) delete chunks_[c].exchange(nullptr, std::memory_order_relaxed);
    chunks_made_.store(0);
}

// The slot of `at_ns` when it is free (a lone lane's accesses follow each
// other 1 us apart, so they never meet their own slots), else the first
// free one after it. Past the last chunk the bus is taken as free.
uint64_t Timeline::book(uint64_t at_ns) {
    const uint64_t want = at_ns / kPortAccessNs;
    uint64_t rel = want > base_slot_ ? want - base_slot_ : 0;
    for (;;) {
        Chunk* chunk = bus_chunk(rel / 64 / kChunkWords);
        if (chunk == nullptr) return at_ns;
        std::atomic<uint64_t>& word = chunk->words[rel / 64 % kChunkWords];
        uint64_t seen = word.load(std::memory_order_relaxed);
        for (;;) {
            const uint64_t free_bits = ~seen & (~uint64_t{0} << (rel % 64));
            if (free_bits == 0) break;
            const unsigned bit = static_cast<unsigned>(__builtin_ctzll(free_bits));
            if (!word.compare_exchange_weak(seen, seen | (uint64_t{1} << bit), std::memory_order_relaxed)) continue;
            const uint64_t slot = base_slot_ + rel / 64 * 64 + bit;
            return slot == want ? at_ns : std::max(at_ns, slot * kPortAccessNs);
        }
        rel = (rel / 64 + 1) * 64;
    }
}

void Timeline::workers_start(unsigned count) {
    std::lock_guard<std::mutex> lock(mu_);
    if (workers_.load() == 0) {
        base_slot_ = main_ns_ / kPortAccessNs;
        if (!chunks_) chunks_ = std::make_unique<std::atomic<Chunk*>[]>(kChunks);
        bus_clear();
        lanes_.clear();
        entered_ = 0;
    }
    workers_.fetch_add(static_cast<int>(count));
    start_ns_ = main_ns_;
    for (unsigned i = 0; i < count; ++i) {
        lanes_.push_back(std::make_unique<Lane>());
        lanes_.back()->now_ns = start_ns_;
    }
}

void Timeline::worker_enter() {
    ThreadState& t = state_for(id_);
    std::lock_guard<std::mutex> lock(mu_);
    if (entered_ == lanes_.size()) {  // more workers than announced
        lanes_.push_back(std::make_unique<Lane>());
        lanes_.back()->now_ns = start_ns_;
    }
    t.worker = true;
    t.lane = entered_++;
    t.now_ns = lanes_[t.lane]->now_ns;
}

void Timeline::worker_leave() {
    ThreadState& t = state_for(id_);
    std::lock_guard<std::mutex> lock(mu_);
    if (t.worker) {
        ports_.fetch_add(t.ports, std::memory_order_relaxed);
        waits_.fetch_add(t.waits, std::memory_order_relaxed);
        t.ports = t.waits = 0;
        latest_end_ns_ = std::max(latest_end_ns_, t.now_ns);
        lanes_[t.lane]->active = false;
        ++moves_;
        wake_earliest();
    }
    t.worker = false;
    if (workers_.load() > 0 && workers_.fetch_sub(1) == 1) {
        main_ns_ = std::max(main_ns_, latest_end_ns_);
        bus_clear();
        lanes_.clear();
        entered_ = 0;
    }
}

uint64_t Timeline::run_ns() const {
    if (real_time_) return now();
    std::lock_guard<std::mutex> lock(mu_);
    return std::max(main_ns_, latest_end_ns_);
}

SimClock Timeline::snapshot() const {
    return SimClock{now(), ports_.load(std::memory_order_relaxed), requests_.load(std::memory_order_relaxed)};
}

void Timeline::use_real_time() {
    real_origin_ns_ = monotonic_ns() - main_ns_;
    real_time_ = true;
}

}  // namespace sim
