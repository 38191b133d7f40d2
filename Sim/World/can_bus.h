// The CAN bus between the board's controller and the motors: one frame at a
// time at 1 Mbit/s, arbitration by identifier (lowest wins) among the
// controller's transmit FIFO head and the nodes' waiting frames,
// acknowledgement by any other powered node, and the --can-log record.
// Kernel context only (world events and device calls).
#pragma once

#include <cstdio>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <vector>

#include "board_fdcan.h"
#include "can_log_file.h"
#include "host_kernel.h"

namespace world {

using board_fdcan::Frame;

class CanNode {
public:
    virtual ~CanNode() = default;
    virtual bool acks() const = 0;             // powered, takes part in the bus
    virtual void on_frame(const Frame &f) = 0; // a frame another node sent ended

    // The identifiers a node may take frames on, when it names them (at most
    // four, before it is added to the bus): the bus hands it no other frame.
    // A node that names none is handed every frame. (A frame is for one
    // node at most, and each is asked: naming them saves a call per node and
    // frame.)
    void listen_only(std::initializer_list<uint32_t> ids)
    {
        nids_ = 0;
        for (uint32_t id : ids)
            if (nids_ < 4) ids_[nids_++] = id & 0x7FFu;
    }
    int listen_ids(const uint32_t *&ids) const
    {
        ids = ids_;
        return nids_;
    }

private:
    uint32_t ids_[4] = {};
    int nids_ = 0;
};

class CanBus : public board_fdcan::Wire {
public:
    CanBus() = default;
    ~CanBus() override;
    CanBus(const CanBus &) = delete;
    CanBus &operator=(const CanBus &) = delete;

    // Attaches to the board's controller (and detaches in the destructor).
    void attach();
    void add_node(CanNode *n);

    // A node queues a frame; it goes out when it wins the bus.
    void send(CanNode *from, const Frame &f);

    // Stuck: nothing is transmitted (a frame already on the wire finishes).
    void set_stuck(bool stuck);
    bool stuck() const { return stuck_; }

    // Every frame that went out is written to the log in candump -L form,
    // stamped epoch_ns + world time (Unix time, so outside tools and other
    // recordings line up). Not owned; whoever owns it flushes it.
    void set_log(CanLogFile *f, int64_t epoch_ns = 0)
    {
        log_ = f;
        log_epoch_ns_ = epoch_ns;
    }

    // Called before a frame's end is delivered, so the world can bring the
    // arm up to the present.
    void set_before_delivery(std::function<void()> fn) { before_ = std::move(fn); }

    void tx_pending() override { arbitrate(); }

    uint64_t frames() const { return frames_; }
    bool busy() const { return busy_; }

private:
    struct Waiting {
        CanNode *from;
        Frame f;
    };
    // Called on every change that could start a frame; mostly there is
    // none to start.
    void arbitrate()
    {
        if (busy_ || stuck_) return;
        const Frame *ctl = attached_ ? board_fdcan::tx_head() : nullptr;
        if (ctl || !waiting_.empty()) start_next(ctl);
    }
    // ctl: the controller's head frame, if it has one to send.
    void start_next(const Frame *ctl);
    void end_of_frame();
    uint32_t bits_of(const CanNode *n) const;
    void gather_many(const Frame &f, const CanNode *from, bool &acked);
    void log_frame(const Frame &f);

    std::vector<CanNode *> nodes_;
    // Bit i set: nodes_[i] listens for the identifier (all_: for every one);
    // the first 32 nodes.
    uint32_t listening_[0x800] = {};
    uint32_t all_ = 0;
    uint32_t present_ = 0;             // a bit for each of the first 32 nodes
    std::vector<CanNode *> listeners_; // of the frame being delivered (past 32 nodes)
    std::vector<Waiting> waiting_;
    bool attached_ = false;
    bool stuck_ = false;
    bool busy_ = false;
    CanNode *cur_from_ = nullptr; // nullptr: the controller
    Frame cur_{};
    CanLogFile *log_ = nullptr;
    int64_t log_epoch_ns_ = 0;
    std::function<void()> before_;
    uint64_t frames_ = 0;
};

} // namespace world
