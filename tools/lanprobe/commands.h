// The subcommands of lanprobe. Each Add* registers its options on the app
// and returns the subcommand; the matching Run* runs it after parsing and
// returns the exit status (or throws ToolError / UsageError).
#pragma once

#include <CLI/CLI.hpp>
#include <functional>
#include <vector>

namespace lprb_cli {

struct Subcommand {
    CLI::App *app;
    std::function<int()> run;
};

Subcommand AddScan(CLI::App &app);
Subcommand AddRespond(CLI::App &app);
Subcommand AddAnnounce(CLI::App &app);
Subcommand AddIfaces(CLI::App &app);
Subcommand AddDecode(CLI::App &app);
Subcommand AddEncode(CLI::App &app);
Subcommand AddScramble(CLI::App &app);
Subcommand AddUnscramble(CLI::App &app);
Subcommand AddWatch(CLI::App &app);
Subcommand AddConfigure(CLI::App &app);

}  // namespace lprb_cli
