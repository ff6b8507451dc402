// The placement gate of the folded generator: measured compute plans and the verdict cache.

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <exception>
#include <limits>
#include <string_view>
#include <system_error>
#include <utility>

#include <nlohmann/json.hpp>

#include "aurelon/shared/AppLogger.h"
#include "aurelon/shared/SystemInfo.h"
#include "aurelon/tts/kokoro/v3/KokoroAneV3Error.h"
#include "aurelon/tts/kokoro/v3/KokoroAneV3FoldedGenerator.h"
#include "platform/dispatch/TaskGroup.h"
#include "platform/foundation/BoundedJson.h"
#include "platform/foundation/FileIO.h"
#include "platform/foundation/ProcessInfo.h"

namespace aurelon {

namespace fs = std::filesystem;
namespace cm = platform::coreml;
using Generator = KokoroAneV3FoldedGenerator;

namespace {

// A fraction compared with >=, so exactly 95 of 100 placed operations still pass.
constexpr double kThreshold = 0.95;
constexpr const char* kCacheFile = "placement-cache.json";

// printf's "%.Nf" without the process locale.
std::string fixed(double value, int precision) {
    char buffer[64];
    // to_chars writes no terminating zero, so the string is built from the buffer start to
    // result.ptr. The percentages and seconds passed here fit easily in 64 characters.
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, precision);
    return std::string(buffer, result.ptr);
}

// A field of utsname up to its first zero byte.
std::string field(const char* text, std::size_t size) {
    std::size_t length = 0;
    while (length < size && text[length] != '\0') ++length;
    return std::string(text, length);
}

std::string operatingSystemText() {
    struct utsname name {};
    // A failed uname gives an empty text, which then takes part in the key comparison like any
    // other value.
    if (uname(&name) != 0) return {};
    return field(name.sysname, sizeof name.sysname) + " " + field(name.release, sizeof name.release) + " " +
           field(name.version, sizeof name.version);
}

// The bytes of the regular files below an open folder (symbolic links neither counted nor followed;
// what cannot be read is left out). Takes over `descriptor` and closes it.
std::int64_t folderBytes(int descriptor) {
    // On success the listing owns the descriptor and closedir closes it; only when fdopendir fails
    // must it be closed by hand. The descriptor stays usable meanwhile as the base of the relative
    // calls below.
    DIR* listing = ::fdopendir(descriptor);
    if (!listing) {
        ::close(descriptor);
        return 0;
    }
    std::int64_t total = 0;
    while (const dirent* entry = ::readdir(listing)) {
        const std::string_view name = entry->d_name;
        if (name == "." || name == "..") continue;
        unsigned char type = entry->d_type;
        struct stat status {};
        // Some file systems leave the entry type unknown, so status decides there; regular files
        // need the call anyway for their size. A link reported as unknown stays unknown after the
        // no-follow status and matches neither branch below.
        if (type == DT_UNKNOWN || type == DT_REG) {
            if (::fstatat(descriptor, entry->d_name, &status, AT_SYMLINK_NOFOLLOW) != 0) continue;
            type = S_ISREG(status.st_mode) ? DT_REG : S_ISDIR(status.st_mode) ? DT_DIR : DT_UNKNOWN;
        }
        if (type == DT_REG) {
            total += static_cast<std::int64_t>(status.st_size);
        } else if (type == DT_DIR) {
            // O_NOFOLLOW makes the open fail if the name has become a link since it was listed.
            // The recursive call takes over the child descriptor, so nothing is closed here.
            const int child =
                ::openat(descriptor, entry->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (child >= 0) total += folderBytes(child);
        }
    }
    ::closedir(listing);
    return total;
}

// Adds to counts without resetting it, so one Placement can gather several functions and nesting
// levels.
void countBlock(const cm::MLComputePlan::Block& block, const Generator::ComputePlan& plan,
                Generator::Placement& counts) {
    for (const cm::MLComputePlan::Operation& operation : block.operations) {
        // An empty deviceUsage would throw when called, so it is tested first and the operation
        // then counts as unplaced.
        const auto usage = plan.deviceUsage ? plan.deviceUsage(operation) : std::nullopt;
        if (!usage) {
            ++counts.unplaced;
        } else {
            switch (usage->preferredComputeDevice) {
                case cm::MLComputeDevice::neuralEngine:
                    ++counts.neuralEngine;
                    break;
                case cm::MLComputeDevice::gpu:
                    ++counts.gpu;
                    break;
                case cm::MLComputeDevice::cpu:
                    ++counts.cpu;
                    break;
                default:
                    ++counts.other;
                    break;
            }
        }
        // An operation holding blocks is counted itself and so are the operations inside: one
        // placed operation with a block of three adds four in total.
        for (const cm::MLComputePlan::Block& nested : operation.blocks) countBlock(nested, plan, counts);
    }
}

std::int64_t integer(const nlohmann::json& object, const char* key) {
    const nlohmann::json& value = object.at(key);
    // The parser stores non-negative integers as unsigned, so this is the usual branch. Converting
    // 9223372036854775808 directly would change its value, hence the range check first. A fraction
    // such as 12.0 is no integer here and throws below.
    if (value.is_number_unsigned()) {
        const auto number = value.get<std::uint64_t>();
        if (number > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            throw std::out_of_range(key);
        return static_cast<std::int64_t>(number);
    }
    if (!value.is_number_integer()) throw std::invalid_argument(key);
    return value.get<std::int64_t>();
}

std::string text(const nlohmann::json& object, const char* key) {
    // at() throws for a missing key, and a wrong type throws here; readPlacementCache catches both
    // and treats the file as empty.
    const nlohmann::json& value = object.at(key);
    if (!value.is_string()) throw std::invalid_argument(key);
    return value.get<std::string>();
}

const nlohmann::json& member(const nlohmann::json& object, const char* key) {
    const nlohmann::json& value = object.at(key);
    if (!value.is_object()) throw std::invalid_argument(key);
    return value;
}

// The key names must match those readPlacementCache asks for. A name changed on one side only
// makes the reader drop the whole cache, so packages are measured again on the next gate that
// needs them.
nlohmann::json toJson(const Generator::PlacementRecord& record) {
    nlohmann::json key = nlohmann::json::object();
    key["bytes"] = record.key.bytes;
    key["operatingSystem"] = record.key.operatingSystem;
    key["hardware"] = record.key.hardware;
    nlohmann::json placement = nlohmann::json::object();
    placement["neuralEngine"] = record.placement.neuralEngine;
    placement["gpu"] = record.placement.gpu;
    placement["cpu"] = record.placement.cpu;
    placement["other"] = record.placement.other;
    placement["unplaced"] = record.placement.unplaced;
    nlohmann::json object = nlohmann::json::object();
    object["key"] = std::move(key);
    object["placement"] = std::move(placement);
    return object;
}

}  // namespace

// The base is initialised before the members, so the message is joined from both strings before
// they are moved from.
Generator::PlacementRefusal::PlacementRefusal(std::string package, std::string reason)
    : Error(package + " " + reason), package_(std::move(package)), reason_(std::move(reason)) {}

Generator::ComputePlan Generator::loadComputePlan(const fs::path& compiled,
                                                  const cm::MLModelConfiguration& configuration) {
    std::shared_ptr<const cm::MLComputePlan> plan = cm::MLComputePlan::load(compiled, configuration);
    // The lambda captures the shared pointer, which keeps the loaded plan alive for as long as the
    // returned deviceUsage, or a copy of it, exists.
    return {plan->program(), [plan](const cm::MLComputePlan::Operation& operation) {
                return plan->deviceUsage(operation);
            }};
}

Generator::GateSystem Generator::currentGateSystem() {
    // The runtime here reports no operation placement, whatever version the system claims.
    return {};
}

Generator::Placement Generator::placement(const fs::path& compiled, cm::MLComputeUnits units,
                                          const PlanProvider& plans) {
    cm::MLModelConfiguration configuration;
    configuration.computeUnits = units;
    const ComputePlan plan = plans(compiled, configuration);
    if (!plan.program) throw KokoroAneV3Error::invalidInput(compiled.filename().string() + " is not an ML program");
    Placement counts;
    // All functions add into the same counts, so the share tested later is that of the whole
    // package and not of its best or worst function.
    for (const auto& [name, function] : plan.program->functions) countBlock(function.block, plan, counts);
    return counts;
}

std::int64_t Generator::bundleBytes(const fs::path& folder) {
    // Asked on every load for every package, so each file costs one status call relative to its
    // open folder (the directory entry already tells files, folders and links apart).
    const int top = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    return top < 0 ? 0 : folderBytes(top);
}

Generator::PlacementKey Generator::currentKey(const fs::path& compiled) {
    PlacementKey key;
    // A difference in any of the three parts makes gate ignore the remembered counts and measure
    // again, for example after a system update or when the bundle's total size changes.
    key.bytes = bundleBytes(compiled);
    key.operatingSystem = operatingSystemText();
    const auto model = SystemInfo::sysctlString("hw.model");
    // The machine name stands in when hw.model is missing or empty.
    key.hardware = model && !model->empty() ? *model : platform::foundation::ProcessInfo::machine();
    return key;
}

Generator::PlacementCache Generator::readPlacementCache(const fs::path& directory) {
    const auto contents = platform::foundation::readFileIfPresent(directory / kCacheFile);
    if (!contents) return {};
    const nlohmann::json json = platform::foundation::parseBoundedJson(*contents);
    // A parse failure arrives as a discarded value, not an exception, and is tested before the
    // members are walked.
    if (json.is_discarded() || !json.is_object()) return {};
    PlacementCache cache;
    try {
        for (const auto& [name, value] : json.items()) {
            if (!value.is_object()) return {};
            const nlohmann::json& key = member(value, "key");
            const nlohmann::json& placement = member(value, "placement");
            PlacementRecord record;
            record.key = {integer(key, "bytes"), text(key, "operatingSystem"), text(key, "hardware")};
            // Filled by position in the declared order of Placement. All five are the same integer
            // type, so a swapped pair would compile and silently corrupt the verdict.
            record.placement = {integer(placement, "neuralEngine"), integer(placement, "gpu"),
                                integer(placement, "cpu"), integer(placement, "other"),
                                integer(placement, "unplaced")};
            cache.emplace(name, std::move(record));
        }
    } catch (const std::exception&) {
        // A record the writer could not have written makes the whole file unusable.
        return {};
    }
    return cache;
}

void Generator::writePlacementCache(const PlacementCache& cache, const fs::path& directory) {
    const fs::path file = directory / kCacheFile;
    // Building, dumping and writing all stand inside the try, because gate calls this just before
    // throwing its own error and that error must reach the caller.
    try {
        nlohmann::json json = nlohmann::json::object();  // members kept sorted by name
        for (const auto& [name, record] : cache) json[name] = toJson(record);
        platform::foundation::writeFileAtomically(file, json.dump(2) + "\n");
    } catch (const std::exception& error) {
        logger().info("Could not remember the folded generator placement at " + file.string() + ": " + error.what());
    }
}

void Generator::gate(const Generator& generator, const fs::path& directory, std::stop_token stop,
                     const GateSystem& system) {
    if (!system.reportsPlacement) return;
    const auto logSetting = platform::foundation::ProcessInfo::environment("AURELON_KOKORO_FOLD_PLACEMENT_LOG");
    const bool logging = logSetting && *logSetting == "1";
    PlacementCache cache = readPlacementCache(directory);
    bool measured = false;
    // Writes only if this call measured something, so a run answered wholly from the cache leaves
    // the file alone. Called before every exit from the loop, it keeps the results of earlier
    // buckets even when a later one fails.
    const auto writeBack = [&] {
        if (measured) writePlacementCache(cache, directory);
    };

    // The map runs in ascending bucket order, so the smallest refused bucket is the one reported
    // and larger ones are not looked at in that call.
    for (const auto& [bucket, compiled] : generator.compiledURLs) {
        const std::string name = packageName(bucket);
        const auto started = std::chrono::steady_clock::now();
        const PlacementKey key = currentKey(compiled);
        Placement counts;
        const char* verdict = "remembered";
        const auto remembered = cache.find(name);
        // A record under the same name with another key counts as absent and is overwritten after
        // measuring.
        if (remembered != cache.end() && remembered->second.key == key) {
            counts = remembered->second.placement;
        } else {
            try {
                platform::dispatch::checkCancellation(stop);
                counts = placement(compiled, cm::MLComputeUnits::cpuAndNeuralEngine, system.plans);
            } catch (const platform::dispatch::CancellationError&) {
                writeBack();
                throw;
            } catch (const std::exception& error) {
                writeBack();
                // A plan given up because the caller stopped is no verdict on the package.
                if (stop.stop_requested()) throw platform::dispatch::CancellationError();
                throw PlacementRefusal(name, "has no compute plan (" + std::string(error.what()) + ")");
            }
            // Stored before the threshold is applied, so a refusal is remembered as well: the next
            // call with the same key refuses again without loading a plan. Since counts are kept
            // and not a verdict, a changed threshold also applies to old records. A package whose
            // plan failed gets no record.
            cache[name] = PlacementRecord{key, counts};
            measured = true;
            verdict = "plan";
        }
        if (logging) {
            const double seconds =
                std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
            logger().info(name + " placement: " + std::to_string(counts.neuralEngine) + " Neural Engine, " +
                          std::to_string(counts.gpu) + " GPU, " + std::to_string(counts.cpu) + " CPU, " +
                          std::to_string(counts.other) + " other, " + std::to_string(counts.unplaced) +
                          " unplaced ops (" + verdict + " in " + fixed(seconds, 2) + " s)");
        }
        // Unplaced operations are left out of the total. With 190 Neural Engine, 10 CPU and 50
        // unplaced, the share is 190/200 = 0.95 and passes; 189 and 11 give 0.945 and are refused.
        const std::int64_t total = counts.neuralEngine + counts.gpu + counts.cpu + counts.other;
        const double share = total > 0 ? static_cast<double>(counts.neuralEngine) / static_cast<double>(total) : 0;
        // With no placed operation the share is set to 0 instead of dividing by zero, and the
        // package is refused.
        if (total >= 1 && share >= kThreshold) continue;
        writeBack();
        throw PlacementRefusal(name, "places " + fixed(share * 100, 1) + "% of its ops on the " + "Neural Engine (" +
                                         std::to_string(counts.cpu) + " CPU, " + std::to_string(counts.gpu) +
                                         " GPU of " + std::to_string(total) + "), below " +
                                         fixed(kThreshold * 100, 0) + "%");
    }
    writeBack();
}

}  // namespace aurelon
