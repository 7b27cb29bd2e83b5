#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "record/Adjustments.h"

namespace grel {

// The undo history of one window's record. Each step holds the record before and after
// it and a name for the menus ("Contrast", "Kodak Tri-X 400"). A burst of changes to one
// field (a drag, a run of wheel turns or key presses on one slider) is one step.
// Plain data: the caller passes the time, so tests need no clock.
class EditHistory {
public:
    using Clock = std::chrono::steady_clock;
    // How long a wheel or keyboard burst may pause and still be one step.
    static constexpr std::chrono::milliseconds burstPause{1000};
    // Steps kept; the oldest go first.
    static constexpr std::size_t capacity = 500;

    // Records a change from `before` to `after` (a change to the same record is none).
    // A change with a non-empty `burstField` joins the newest step when that step is a
    // burst of the same field that is still open: held, or changed within burstPause.
    // Any new change clears the steps that were undone.
    void record(const Adjustments& before, const Adjustments& after, std::string name, std::string burstField,
                Clock::time_point now);
    // A drag holds the newest burst open however long it pauses; letting go closes it.
    void setHeld(bool held);
    // The next change starts a step of its own.
    void closeBurst();

    bool canUndo() const { return !done_.empty(); }
    bool canRedo() const { return !undone_.empty(); }
    // The name of the step undo (or redo) would take back; empty when there is none.
    std::string undoName() const { return canUndo() ? done_.back().name : std::string(); }
    std::string redoName() const { return canRedo() ? undone_.back().name : std::string(); }

    // Moves the newest step to the redo side and gives the record from before it.
    std::optional<Adjustments> undo();
    // Moves the newest undone step back and gives the record from after it.
    std::optional<Adjustments> redo();

private:
    struct Step {
        Adjustments before;
        Adjustments after;
        std::string name;
        std::string burstField;  // empty: not a burst
        Clock::time_point last;
    };

    std::vector<Step> done_;
    std::vector<Step> undone_;
    bool held_ = false;
    bool burstOpen_ = false;
};

}  // namespace grel
