#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace platform::foundation {

// Marks intervals of work for a profiler, in the manner of the system's signposts: a subsystem and a
// category name the emitter, each interval has a name and a process-wide id. Linux has no signpost
// store, so intervals go to an observer when one is installed (a trace tool, a test) and cost two
// relaxed atomic operations otherwise.
class Signposter {
public:
    // The category profilers show as points of interest.
    static constexpr std::string_view pointsOfInterest = "PointsOfInterest";

    struct Event {
        enum class Kind { begin, end };
        Kind kind;
        std::string_view subsystem;
        std::string_view category;
        std::string_view name;
        std::uint64_t id;
    };
    using Observer = std::function<void(const Event&)>;

    // An open interval; it ends when end() is called or when it is destroyed, whichever comes first,
    // so every return path of the work it marks closes it.
    class Interval {
    public:
        Interval(Interval&& other) noexcept;
        Interval& operator=(Interval&&) = delete;
        Interval(const Interval&) = delete;
        ~Interval() { end(); }

        void end() noexcept;
        std::uint64_t id() const noexcept { return id_; }

    private:
        friend class Signposter;
        Interval(const Signposter* owner, std::string name, std::uint64_t id);

        const Signposter* owner_;
        std::string name_;
        std::uint64_t id_;
    };

    Signposter(std::string subsystem, std::string category);

    const std::string& subsystem() const noexcept { return subsystem_; }
    const std::string& category() const noexcept { return category_; }

    // Opens an interval. The signposter must outlive it.
    [[nodiscard]] Interval beginInterval(std::string_view name) const;

    // Replaces the process-wide observer (an empty function removes it). Events are delivered on the
    // thread that opens or closes the interval.
    static void setObserver(Observer observer);

private:
    static void deliver(const Event& event);

    std::string subsystem_;
    std::string category_;
};

}  // namespace platform::foundation
