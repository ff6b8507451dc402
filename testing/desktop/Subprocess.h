#pragma once

#include <gio/gio.h>

#include <optional>
#include <string>
#include <vector>

#include "testing/desktop/MainContext.h"

namespace testing::desktop {

// Runs a program to its end while the main context keeps running, so the program may talk to this
// process's windows and clipboard while we wait for it. Returns its standard output, or nothing
// when it could not start or failed. Without `captureOutput` the output goes nowhere, so a program
// that leaves a child behind (a clipboard owner) does not keep us waiting for the child's end.
inline std::optional<std::string> runPumping(const std::vector<std::string>& argv,
                                             const std::string& input = {}, bool captureOutput = true) {
    std::vector<const gchar*> args;
    for (const auto& a : argv) args.push_back(a.c_str());
    args.push_back(nullptr);
    GError* error = nullptr;
    GSubprocess* process =
        g_subprocess_newv(args.data(),
                          static_cast<GSubprocessFlags>((captureOutput ? G_SUBPROCESS_FLAGS_STDOUT_PIPE
                                                                       : G_SUBPROCESS_FLAGS_STDOUT_SILENCE) |
                                                        G_SUBPROCESS_FLAGS_STDIN_PIPE),
                          &error);
    if (!process) {
        g_clear_error(&error);
        return std::nullopt;
    }
    struct Result {
        bool done = false;
        bool ok = false;
        std::string out;
    };
    // Left to the callback if the program never ends within the safety limit.
    auto* result = new Result;
    g_subprocess_communicate_utf8_async(
        process, input.c_str(), nullptr,
        [](GObject* source, GAsyncResult* res, gpointer data) {
            auto* r = static_cast<Result*>(data);
            gchar* out = nullptr;
            GError* err = nullptr;
            r->ok = g_subprocess_communicate_utf8_finish(G_SUBPROCESS(source), res, &out, nullptr, &err) &&
                    g_subprocess_get_successful(G_SUBPROCESS(source));
            if (out) r->out = out;
            g_free(out);
            g_clear_error(&err);
            r->done = true;
        },
        result);
    if (!pumpUntil([&] { return result->done; })) {
        // A program still waiting (a clipboard reader whose owner never answers) is ended, not left
        // behind to hold its display and our pipes for the rest of the run.
        g_subprocess_force_exit(process);
        g_object_unref(process);
        return std::nullopt;
    }
    g_object_unref(process);
    std::optional<std::string> output;
    if (result->ok) output = result->out;
    delete result;
    return output;
}

}  // namespace testing::desktop
