// lanprobe: find storage hosts on the LAN, answer their queries, and look
// inside discovery packets.
#include <cstdio>
#include <exception>
#include <memory>
#include <string>

#include "cli_checks.h"
#include "commands.h"
#include "errors.h"
#include "hosts_command.h"
#include "lanprobe_tools_version.h"
#include "liblog.h"
#include "output.h"

namespace {

using lprb_tools::kExitFailure;
using lprb_tools::kExitUsage;

// One line: the first line of a possibly longer text.
std::string FirstLine(std::string s) {
    size_t nl = s.find('\n');
    if (nl != std::string::npos) s.resize(nl);
    return s;
}

// The host list road through the daemon.
lprb_cli::Subcommand AddHosts(CLI::App &app) {
    auto o = std::make_shared<lanprobe_hosts::HostsOptions>();
    CLI::App *sub = app.add_subcommand(
        "hosts",
        "Print lanprobed's host table (--refresh: ask the network through the host list road)");
    lanprobe_hosts::AddHostsOptions(*sub, *o);
    return {sub, [o] {
                if (o->json && o->noHeader)
                    throw lprb_tools::UsageError("--no-header applies to the table, not to --json");
                return lanprobe_hosts::RunHosts(*o, stdout, stderr);
            }};
}

// Without a command: the first word that is neither an option of the
// program nor a command, named, with the nearest command. One line.
std::string NoCommand(const CLI::App &app, int argc, char **argv) {
    std::vector<std::string> commands;
    for (const CLI::App *sub : app.get_subcommands({})) commands.push_back(sub->get_name());
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "-v" || arg == "--verbose") continue;
        // rfind from position 0 can match only at the start, so this is a starts-with test; a lone
        // "-" counts as an option too.
        if (arg.rfind("-", 0) == 0)
            return "unknown option \"" + arg +
                   "\" before the command; these are -v/--verbose, --version and -h/--help";
        if (arg == "help") return "unknown command \"help\"; for help, run 'lanprobe --help'";
        const std::string near = lprb_tools::Nearest(arg, commands);
        if (near.empty())
            return "unknown command \"" + arg + "\" (see 'lanprobe --help' for the commands)";
        return "unknown command \"" + arg + "\"; did you mean \"" + near + "\"?";
    }
    // Reached when argv holds nothing after the program name but -v or --verbose.
    return "a command is required (see 'lanprobe --help')";
}

}  // namespace

int main(int argc, char **argv) {
    CLI::App app{"Find storage hosts on the local network and look inside their packets.",
                 "lanprobe"};
    app.set_version_flag("--version", "lanprobe " LANPROBE_TOOLS_VERSION);
    app.require_subcommand(1);
    app.fallthrough();
    bool verbose = false;
    app.add_flag("-v,--verbose", verbose, "Show the library's messages on stderr");
    app.footer(
        "Exit status: 0 success, 1 failure, 2 bad usage.\n"
        "Run 'lanprobe COMMAND --help' for the options of a command.");

    std::vector<lprb_cli::Subcommand> subs = {
        lprb_cli::AddScan(app),      lprb_cli::AddWatch(app),    lprb_cli::AddRespond(app),
        lprb_cli::AddAnnounce(app),  lprb_cli::AddIfaces(app),   lprb_cli::AddDecode(app),
        lprb_cli::AddEncode(app),    lprb_cli::AddScramble(app), lprb_cli::AddUnscramble(app),
        lprb_cli::AddConfigure(app),
    };
    subs.push_back(AddHosts(app));

    // Help and version go to stdout, checked like any command's output.
    auto printed = [&app](const CLI::Error &e) {
        const int status = app.exit(e);
        try {
            lprb_tools::CloseStdout();
        } catch (const lprb_tools::ToolError &failure) {
            std::fprintf(stderr, "lanprobe: %s\n", failure.what());
            return kExitFailure;
        }
        return status;
    };
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp &e) {
        return printed(e);
    } catch (const CLI::CallForAllHelp &e) {
        return printed(e);
    } catch (const CLI::CallForVersion &e) {
        return printed(e);
    } catch (const CLI::ParseError &e) {
        if (app.get_subcommands().empty()) {
            std::fprintf(stderr, "lanprobe: %s\n", NoCommand(app, argc, argv).c_str());
            return kExitUsage;
        }
        std::string where = "lanprobe";
        const CLI::App *command = &app;
        for (const CLI::App *sub : app.get_subcommands()) {
            where += " " + sub->get_name();
            command = sub;
        }
        std::fprintf(stderr, "%s: %s (see '%s --help')\n", where.c_str(),
                     lprb_tools::UsageLine(e, *command).c_str(), where.c_str());
        return kExitUsage;
    }

    lprb_tools::LibLog::Get().SetVerbose(verbose);
    for (const auto &sub : subs) {
        if (!sub.app->parsed()) continue;
        const std::string name = "lanprobe " + sub.app->get_name();
        try {
            const int status = sub.run();
            if (status == lprb_tools::kExitOk) lprb_tools::CloseStdout();
            return status;
        } catch (const lprb_tools::UsageError &e) {
            std::fprintf(stderr, "%s: %s (see '%s --help')\n", name.c_str(),
                         FirstLine(e.what()).c_str(), name.c_str());
            return kExitUsage;
        } catch (const std::exception &e) {
            std::fprintf(stderr, "%s: %s\n", name.c_str(), FirstLine(e.what()).c_str());
            return kExitFailure;
        }
    }
    return kExitUsage;
}
