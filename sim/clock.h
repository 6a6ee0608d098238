// SPDX-License-Identifier: GPL-2.0-or-later
// The simulated machine's virtual clock and run counters. Nothing sleeps:
// time moves only by the costs below and the devices' own busy times.
//
// Several hosts can be worked on at once (one thread each). Every such
// worker has its own lane of time: its delays and spins move only its own
// lane, and each controller's busy time is measured on the lane of the
// worker that drives it. The configuration ports are one bus shared by
// all lanes, as the kernel's configuration lock serialises real accesses:
// an access takes the first free 1 us slot of the bus at or after its
// lane's time. The run's virtual time is when the last lane finished.
//
// Which of two lanes wanting the same slot gets it: by default the one
// whose thread books first (fast; a run's time varies by a few slots to a
// few per cent). Ordered (order_bus()): the one that asked first in
// virtual time (ties: the lane that entered first); a lane books only when
// no other lane stands earlier, so a run gives the same times every time,
// at the price of a thread switch per contended access.
#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace sim {

// Cost figures of the simulation (documented in docs/simulator.md).
constexpr uint64_t kPortAccessNs = 1000;  // one configuration-port access: 1 us
constexpr uint64_t kSpinIterationNs = 4;  // one turn of an empty busy-wait loop: 4 ns

constexpr uint16_t PORT_ADDRESS = 0xCF8;
constexpr uint16_t PORT_DATA = 0xCFC;

// What the clock shows to the calling thread, and the run's counters.
struct SimClock {
    uint64_t now_ns = 0;    // the calling thread's lane
    uint64_t ports = 0;     // port accesses
    uint64_t requests = 0;  // mailbox requests carried out
};

class Timeline {
public:
    Timeline();
    ~Timeline() { bus_clear(); }
    Timeline(const Timeline&) = delete;
    Timeline& operator=(const Timeline&) = delete;

    // The calling thread's time: its worker lane, or the main lane.
    uint64_t now() const;
    // A delay or spin of the calling thread.
    void advance(uint64_t ns);
    // One configuration-port access of the calling thread, on the shared bus.
    void access();
    void count_request() { requests_.fetch_add(1, std::memory_order_relaxed); }

    // The main thread announces `count` workers, which start at the main
    // lane's time; each enters on its own thread and leaves when done.
    // Workers take their lanes in the order they enter (the order in which
    // ties on the bus are decided; announced lanes not yet entered stand at
    // the start). When the last has left, the main lane stands at the
    // latest end.
    void workers_start(unsigned count);
    void worker_enter();
    void worker_leave();

    // The run's virtual time: the main lane, or the end of the latest worker.
    uint64_t run_ns() const;
    SimClock snapshot() const;
    uint64_t id() const { return id_; }

    // Bus accesses that had to wait for a slot another lane held, of the
    // workers that have left.
    uint64_t bus_waits() const { return waits_.load(std::memory_order_relaxed); }
    // Bookings made out of virtual-time order because the earliest lane
    // made no move for kStallNs of real time (a lane blocked outside the
    // simulation); 0 in a sound run.
    uint64_t order_breaks() const { return breaks_.load(std::memory_order_relaxed); }

    // Book contended slots in virtual-time order (before any worker starts).
    void order_bus() { ordered_ = true; }

    // The sysfs twin's clock is the monotonic clock (all lanes share it).
    void use_real_time();

private:
    struct Lane {
        uint64_t now_ns = 0;  // a bound below the lane's next access
        bool active = true;   // announced or entered, not yet left
        bool waiting = false;
        std::condition_variable turn;
    };
    // The bus: one bit per 1 us slot from base_slot_, in chunks allocated
    // as lanes reach them. Booking takes no lock (a contended mutex on every
    // port access cost several times the work itself), so first-come lanes
    // book at once; ordered lanes book under mu_ after their turn.
    static constexpr size_t kChunkWords = 1024;              // 65,536 slots: 65 ms
    static constexpr size_t kChunks = size_t{1} << 16;       // 71 minutes from the start
    struct Chunk {
        std::atomic<uint64_t> words[kChunkWords];
    };
    uint64_t book(uint64_t at_ns);  // start of the access at or after at_ns
    Chunk* bus_chunk(uint64_t c);   // made on first use; nullptr past the last chunk
    void bus_clear();

    bool earliest(size_t lane) const;  // no other active lane stands before it; mu_ held
    void wake_earliest();              // mu_ held
    void wait_turn(std::unique_lock<std::mutex>& lock, size_t lane);

    const uint64_t id_;
    uint64_t main_ns_ = 0;
    bool real_time_ = false;
    bool ordered_ = false;
    uint64_t real_origin_ns_ = 0;
    std::atomic<int> workers_{0};
    // Each on a line of its own, so that workers counting do not share one.
    alignas(64) std::atomic<uint64_t> ports_{0};
    alignas(64) std::atomic<uint64_t> requests_{0};
    alignas(64) std::atomic<uint64_t> waits_{0}, breaks_{0};

    alignas(64) mutable std::mutex mu_;  // the lanes and their ends
    uint64_t start_ns_ = 0;              // of the workers announced last
    uint64_t latest_end_ns_ = 0;         // of the workers that finished
    uint64_t base_slot_ = 0;             // slot of the first chunk's bit 0
    std::unique_ptr<std::atomic<Chunk*>[]> chunks_;
    std::atomic<size_t> chunks_made_{0};  // a bound above the chunks in use
    std::vector<std::unique_ptr<Lane>> lanes_;  // of the workers announced, by entry
    size_t entered_ = 0;                        // lanes taken by workers
    uint64_t moves_ = 0;                        // lane moves, to see a stall
};

// Real time after which a lane waiting for its turn books anyway.
constexpr uint64_t kStallNs = 10'000'000'000;

// The calling thread's own configuration address latch (0xCF8) on the
// machine with this id: every worker addresses its own host.
uint32_t& address_latch(uint64_t machine_id);

}  // namespace sim
