#pragma once

#include <atomic>
#include <filesystem>
#include <optional>

namespace grel {

// What is wrong with a photo file that its decoder can read only in part; the rest of
// the picture is left as the decoder fills it (grey).
enum class Damage {
    endsEarly,    // cut short: a copy or a download that stopped, a card pulled out
    corruptData,  // compressed data that does not decode where it should
};

// "the file ends early" or "some of its data is corrupt", to follow "is damaged: ".
const char* damageReason(Damage damage);

namespace detail {

// The first damage a decoder met, noted from its thread and read by another once the
// decoding is done.
class DamageLog {
public:
    void note(Damage damage) noexcept
    {
        int none = 0;
        first_.compare_exchange_strong(none, int(damage) + 1);
    }
    std::optional<Damage> first() const noexcept
    {
        const int noted = first_.load();
        return noted == 0 ? std::nullopt : std::optional(Damage(noted - 1));
    }

private:
    std::atomic<int> first_{0};
};

// What is wrong with a file whose decoder failed part of the way through when it was
// told to stop at a truncation (libvips's loaders), told from how the file ends.
Damage damageOfFileThatFailedToDecode(const std::filesystem::path& file);

// The damage a file's own bytes show without decoding it: a PNG without its closing
// IEND chunk ends early. libvips's PNG decoder, told to stop at a truncation, does not
// always say so when its threads are starved, so a decode that raised nothing is
// checked here too.
std::optional<Damage> damageOfFileEnd(const std::filesystem::path& file);

}  // namespace detail
}  // namespace grel
