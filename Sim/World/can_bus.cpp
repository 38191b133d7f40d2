#include "can_bus.h"

#include <cinttypes>

namespace world {

CanBus::~CanBus()
{
    if (attached_) board_fdcan::attach(nullptr);
}

void CanBus::attach()
{
    attached_ = true;
    board_fdcan::attach(this);
}

void CanBus::add_node(CanNode *n)
{
    // Past the 32nd, a node is handed every frame (on_frame sorts them out).
    const size_t index = nodes_.size();
    nodes_.push_back(n);
    if (index >= 32) return;
    const uint32_t bit = uint32_t(1) << index;
    present_ |= bit;
    const uint32_t *ids;
    const int count = n->listen_ids(ids);
    if (count == 0) all_ |= bit;
    for (int i = 0; i < count; ++i) listening_[ids[i]] |= bit;
}

void CanBus::send(CanNode *from, const Frame &f)
{
    waiting_.push_back({from, f});
    arbitrate();
}

void CanBus::set_stuck(bool stuck)
{
    stuck_ = stuck;
    if (!stuck_) arbitrate();
}

void CanBus::start_next(const Frame *ctl)
{
    // Lowest identifier wins; among nodes with the same identifier the one
    // that queued first (the bus would see an error; not modelled).
    int best = -1;
    for (size_t i = 0; i < waiting_.size(); ++i)
        if (best < 0 || waiting_[i].f.id < waiting_[(size_t)best].f.id) best = (int)i;
    if (!ctl && best < 0) return;
    if (ctl && (best < 0 || ctl->id <= waiting_[(size_t)best].f.id)) {
        board_fdcan::tx_take(cur_);
        cur_from_ = nullptr;
    } else {
        cur_ = waiting_[(size_t)best].f;
        cur_from_ = waiting_[(size_t)best].from;
        waiting_.erase(waiting_.begin() + best);
    }
    busy_ = true;
    hostk::after(board_fdcan::frame_bits(cur_) * board_fdcan::kBitNs, [this] { end_of_frame(); });
}

// The bits of nodes_ that hold n (among the first 32): a look at a few
// nodes, for the frames a node sent.
uint32_t CanBus::bits_of(const CanNode *n) const
{
    uint32_t bits = 0;
    for (size_t i = 0; i < nodes_.size() && i < 32; ++i)
        if (nodes_[i] == n) bits |= uint32_t(1) << i;
    return bits;
}

// Past 32 nodes, every node past the 32nd is a listener.
void CanBus::gather_many(const Frame &f, const CanNode *from, bool &acked)
{
    listeners_.clear();
    acked = false;
    const uint32_t listening = listening_[f.id & 0x7FFu] | all_;
    for (size_t i = 0; i < nodes_.size(); ++i) {
        CanNode *n = nodes_[i];
        if (n == from) continue;
        const bool listens = i >= 32 || ((listening >> i) & 1u);
        if (!listens && acked) continue;
        if (!n->acks()) continue;
        acked = true;
        if (listens) listeners_.push_back(n);
    }
}

void CanBus::end_of_frame()
{
    const Frame f = cur_;
    CanNode *from = cur_from_;
    busy_ = false;
    frames_++;
    if (before_) before_();
    log_frame(f);

    // The listeners are asked once: delivering to the controller changes
    // no node. A node that does not listen for the identifier is asked
    // only while nobody has acknowledged yet (its answer changes nothing
    // after that).
    CanNode *few[32];
    CanNode *const *listeners = few;
    size_t count = 0;
    bool acked;
    if (nodes_.size() <= 32) {
        // The listeners straight from the identifier's bits; the others
        // are asked only while no listener has acknowledged (acks() has no
        // effect, so the order of asking does not matter).
        const uint32_t others = from ? present_ & ~bits_of(from) : present_;
        const uint32_t listen = (listening_[f.id & 0x7FFu] | all_) & others;
        for (uint32_t m = listen; m; m &= m - 1) {
            CanNode *n = nodes_[(size_t)__builtin_ctz(m)];
            if (n->acks()) few[count++] = n;
        }
        acked = count > 0;
        for (uint32_t m = others & ~listen; m && !acked; m &= m - 1) acked = nodes_[(size_t)__builtin_ctz(m)]->acks();
    } else {
        gather_many(f, from, acked);
        listeners = listeners_.data();
        count = listeners_.size();
    }
    if (from) {
        // The controller acknowledges whatever it receives once started.
        if (attached_ && board_fdcan::receive(f)) acked = true;
    }
    // A frame nobody acknowledged is not taken by anyone.
    if (acked)
        for (size_t i = 0; i < count; ++i) listeners[i]->on_frame(f);
    if (!from) board_fdcan::tx_done(acked);
    arbitrate();
}

void CanBus::log_frame(const Frame &f)
{
    if (!log_) return;
    log_->frame((uint64_t)((int64_t)hostk::now() + log_epoch_ns_), f);
}

} // namespace world
