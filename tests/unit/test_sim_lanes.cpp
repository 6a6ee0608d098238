// SPDX-License-Identifier: GPL-2.0-or-later
// Several hosts at once on one simulated machine: every thread addresses
// its own function, each controller keeps its own busy time, the ports are
// one bus shared by all, and the trace keeps whole lines in each host's order.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <map>
#include <mutex>
#include <regex>
#include <thread>
#include <vector>

#include "tests/unit/sim_rig.h"

namespace {

// One host's side of the ports, as one worker drives it.
struct HostPorts {
    sim::Machine& m;
    uint8_t bus;
    void select(uint8_t off) { m.out32(0xCF8, 0x80000000u | uint32_t(bus) << 16 | (off & 0xFCu)); }
    uint8_t rd8(uint8_t off) {
        select(off);
        return m.in8(static_cast<uint16_t>(0xCFC + (off & 3)));
    }
    uint16_t rd16(uint8_t off) {
        select(off);
        return m.in16(static_cast<uint16_t>(0xCFC + (off & 2)));
    }
    void wr8(uint8_t off, uint8_t v) {
        select(off);
        m.out8(static_cast<uint16_t>(0xCFC + (off & 3)), v);
    }
    void wr32(uint8_t off, uint32_t v) {
        select(off);
        m.out32(0xCFC, v);
    }
    bool ready() {
        for (int i = 0; i < 100000; ++i) {
            m.spin(2500);
            if (!(rd8(simtest::CTRL) & simtest::BUSY)) return true;
        }
        return false;
    }
    bool send(uint8_t cmd, uint8_t space, uint16_t len, uint32_t addr, uint32_t d0 = 0) {
        if (!ready()) return false;
        wr32(0xF8, cmd | uint32_t(space) << 8 | uint32_t(len) << 16);
        wr32(0xFC, addr);
        wr8(simtest::CTRL, 0x02);
        if (!ready()) return false;
        wr32(0xF8, d0);
        wr32(0xFC, 0);
        wr8(simtest::CTRL, 0x02);
        return ready();
    }
    // Clears the protection, leaves the self-timed status write 20 ms, then
    // erases one 4 KB sector: the controller is busy for the erase (45 ms).
    bool busy_erase() {
        if (!send(0x19, 0x10, 1, 0, 0x06) || !send(0x1C, 0x10, 2, 0, 0x01 | 0x00 << 8)) return false;
        m.delay_ms(20);
        return send(0x30, 0x10, 1, 0, simtest::Rig::block_d0(1)) && ready();
    }
};

std::string two_hosts() {
    return testsupport::controller_section("03:00.0", 0x7080, "") +
           testsupport::controller_section("04:00.0", 0x6070, "");
}

// Runs `work(bus)` for buses 3 and 4 on two workers at once.
template <typename Work>
void on_two_workers(sim::Machine& m, Work work) {
    m.workers_start(2);
    std::vector<std::thread> ts;
    for (uint8_t bus : {uint8_t(3), uint8_t(4)})
        ts.emplace_back([&m, &work, bus] {
            m.worker_enter();
            work(bus);
            m.worker_leave();
        });
    for (auto& t : ts) t.join();
}

uint64_t run_us(const sim::Machine& m) { return m.timeline().run_ns() / 1000; }

}  // namespace

TEST(SimLanes, EachThreadAddressesItsOwnFunction) {
    simtest::Rig r;
    ASSERT_TRUE(r.load(two_hosts()));
    std::map<uint8_t, int> wrong;
    std::mutex mu;
    on_two_workers(r.m, [&](uint8_t bus) {
        HostPorts p{r.m, bus};
        const uint16_t want = bus == 3 ? 0x7080 : 0x6070;
        int bad = 0;
        for (int i = 0; i < 20000; ++i)
            if (p.rd16(0x02) != want) ++bad;
        std::lock_guard<std::mutex> lock(mu);
        wrong[bus] = bad;
    });
    EXPECT_EQ(wrong[3], 0);
    EXPECT_EQ(wrong[4], 0);
}

TEST(SimLanes, AccessesOfAllWorkersShareOneBus) {
    simtest::Rig r;
    ASSERT_TRUE(r.load(two_hosts()));
    const uint64_t t0 = run_us(r.m);
    // Both wait 10 ms on their own, then make 1000 accesses each: the bus
    // carries them one after the other, 2000 us from the end of the waits.
    on_two_workers(r.m, [&](uint8_t bus) {
        HostPorts p{r.m, bus};
        r.m.delay_ms(10);
        for (int i = 0; i < 500; ++i) (void)p.rd8(0x00);
    });
    EXPECT_EQ(run_us(r.m) - t0, 10'000u + 2'000u);
    EXPECT_EQ(r.m.clock().now_ns / 1000 - t0, 12'000u) << "the main thread goes on from the last worker's end";
    EXPECT_GT(r.m.timeline().bus_waits(), 0u);
}

TEST(SimLanes, LoneWorkerTakesTheTimeOfTheMainThread) {
    simtest::Rig a, b;
    ASSERT_TRUE(a.load(two_hosts()));
    ASSERT_TRUE(b.load(two_hosts()));
    HostPorts main_side{a.m, 3};
    ASSERT_TRUE(main_side.busy_erase());
    b.m.workers_start(1);
    std::thread([&] {
        b.m.worker_enter();
        HostPorts p{b.m, 3};
        EXPECT_TRUE(p.busy_erase());
        b.m.worker_leave();
    }).join();
    EXPECT_EQ(run_us(b.m), run_us(a.m));
    EXPECT_EQ(b.m.clock().ports, a.m.clock().ports);
    EXPECT_EQ(b.m.timeline().bus_waits(), 0u);
}

TEST(SimLanes, ControllersAreBusyAtTheSameTime) {
    simtest::Rig serial, parallel;
    ASSERT_TRUE(serial.load(two_hosts()));
    ASSERT_TRUE(parallel.load(two_hosts()));
    for (uint8_t bus : {uint8_t(3), uint8_t(4)}) {
        HostPorts p{serial.m, bus};
        ASSERT_TRUE(p.busy_erase());
    }
    on_two_workers(parallel.m, [&](uint8_t bus) {
        HostPorts p{parallel.m, bus};
        EXPECT_TRUE(p.busy_erase());
    });
    const uint64_t one = run_us(serial.m) / 2;
    EXPECT_GE(one, 65'000u) << "the pause and the erase of 45 ms";
    EXPECT_LT(run_us(parallel.m), one + one / 5) << "two parts busy at once take little more than one";
}

TEST(SimLanes, TraceLinesAreWholeAndInEachHostsOrder) {
    simtest::Rig r;
    ASSERT_TRUE(r.load(two_hosts(), "trace.txt"));
    on_two_workers(r.m, [&](uint8_t bus) {
        HostPorts p{r.m, bus};
        for (uint32_t i = 0; i < 300; ++i) EXPECT_TRUE(p.send(0x23, 1, 1, 0x100 + i, i & 0xFF));
    });
    std::string error;
    ASSERT_TRUE(r.m.finish(error)) << error;
    std::ifstream in(r.dir.file("trace.txt"));
    const std::regex line_re("^(0[34]:00\\.0) WRITE_MEMORY space=0x01 len=1 addr=0x([0-9a-f]{8}) d0=0x[0-9a-f]{8} "
                             "d1=0x00000000$");
    std::map<std::string, uint32_t> next{{"03:00.0", 0x100}, {"04:00.0", 0x100}};
    std::string line;
    int lines = 0;
    while (std::getline(in, line)) {
        if (line.rfind("stats ", 0) == 0) {
            EXPECT_TRUE(in.peek() == EOF);
            continue;
        }
        std::smatch m;
        ASSERT_TRUE(std::regex_match(line, m, line_re)) << line;
        EXPECT_EQ(std::stoul(m[2].str(), nullptr, 16), next[m[1].str()]) << line;
        next[m[1].str()]++;
        ++lines;
    }
    EXPECT_EQ(lines, 600);
}

// Ordered bus: a lane that asked earlier in virtual time gets the slot,
// however late its thread runs. Bus 3's thread sleeps in real time first;
// by virtual time it asks at 10.5 us, between bus 4's tenth and eleventh
// of twenty back-to-back accesses.
TEST(SimLanes, OrderedBusServesLanesInVirtualTimeOrder) {
    simtest::Rig r;
    ASSERT_TRUE(r.load(two_hosts()));
    r.m.order_bus();
    const uint64_t t0 = r.m.clock().now_ns;
    std::map<uint8_t, uint64_t> end;
    std::mutex mu;
    on_two_workers(r.m, [&](uint8_t bus) {
        if (bus == 3) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            r.m.spin(2625);  // 10.5 us
            (void)r.m.in32(0xCF8);
        } else {
            for (int i = 0; i < 20; ++i) (void)r.m.in32(0xCF8);
        }
        std::lock_guard<std::mutex> lock(mu);
        end[bus] = r.m.clock().now_ns - t0;
    });
    EXPECT_EQ(end[3], 12'000u) << "slot 10 is bus 4's; bus 3 gets slot 11, ahead of bus 4's later ones";
    EXPECT_EQ(end[4], 21'000u);
    EXPECT_EQ(r.m.timeline().order_breaks(), 0u);
}

// Ordered bus: three hosts' mailbox work, with its spins and busy parts,
// repeats its times to the nanosecond.
TEST(SimLanes, OrderedBusRepeatsItsTimes) {
    auto one_run = [](uint64_t* waits) {
        simtest::Rig r;
        EXPECT_TRUE(r.load(two_hosts() + testsupport::controller_section("05:00.0", 0x7080, "")));
        r.m.order_bus();
        r.m.workers_start(3);
        std::vector<std::thread> ts;
        for (uint8_t bus : {uint8_t(3), uint8_t(4), uint8_t(5)})
            ts.emplace_back([&r, bus] {
                r.m.worker_enter();
                HostPorts p{r.m, bus};
                for (uint32_t i = 0; i < 200; ++i) EXPECT_TRUE(p.send(0x23, 1, 1, 0x100 + i, i & 0xFF));
                EXPECT_TRUE(p.busy_erase());
                r.m.worker_leave();
            });
        for (auto& t : ts) t.join();
        *waits = r.m.timeline().bus_waits();
        return r.m.timeline().run_ns();
    };
    uint64_t waits_a = 0, waits_b = 0;
    const uint64_t a = one_run(&waits_a);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(one_run(&waits_b), a);
        EXPECT_EQ(waits_b, waits_a);
    }
    EXPECT_GT(waits_a, 0u) << "the hosts met on the bus";
}
