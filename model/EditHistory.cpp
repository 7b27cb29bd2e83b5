/*
 * Keeps two stacks of steps: a change is pushed on done_, undo moves its top to undone_, and redo
 * moves it back. burstOpen_ tells whether the newest done step may still take in a change to its
 * field; undo, redo and letting go all clear it.
 */
#include "model/EditHistory.h"

namespace grel {

void EditHistory::record(const Adjustments& before, const Adjustments& after, std::string name,
                         std::string burstField, Clock::time_point now)
{
    if (before == after)
        return;
    undone_.clear();
    if (!done_.empty() && burstOpen_ && !burstField.empty()) {
        // Joining also needs the step to end at `before`, so no change is skipped between them.
        // The pause counts from the latest change: changes at 0, 800 and 1600 ms make one step.
        Step& newest = done_.back();
        if (newest.burstField == burstField && newest.after == before &&
            (held_ || now - newest.last <= burstPause)) {
            newest.after = after;
            newest.last = now;
            // A burst that came back to where it began changed nothing.
            if (newest.after == newest.before) {
                done_.pop_back();
                burstOpen_ = false;
            }
            return;
        }
    }
    if (done_.size() == capacity)
        done_.erase(done_.begin());
    done_.push_back({before, after, std::move(name), std::move(burstField), now});
    burstOpen_ = !done_.back().burstField.empty();
}

void EditHistory::setHeld(bool held)
{
    held_ = held;
    if (!held)
        burstOpen_ = false;
}

void EditHistory::closeBurst()
{
    burstOpen_ = false;
}

std::optional<Adjustments> EditHistory::undo()
{
    if (done_.empty())
        return std::nullopt;
    undone_.push_back(done_.back());
    done_.pop_back();
    burstOpen_ = false;
    return undone_.back().before;
}

std::optional<Adjustments> EditHistory::redo()
{
    if (undone_.empty())
        return std::nullopt;
    done_.push_back(undone_.back());
    undone_.pop_back();
    burstOpen_ = false;
    return done_.back().after;
}

}  // namespace grel
