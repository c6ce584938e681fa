// Shared main for the benchmarks: runs them, then prints, for every benchmark X that has a
// baseline X_Baseline (same arguments, run in the same process), one line
//   ratio X: <median of X / median of X_Baseline> (ours / baseline, ...)
// A second baseline of the same work, X_Baseline<Other>, gets its own line "ratio X vs <Other>: ...".
// The medians are over the repetitions (--benchmark_repetitions; one run when not asked for), so
// a slow or fast outlier of either side does not become the figure.
//
// The console output is plain text unless it goes to a terminal and --benchmark_color allows
// colour, so `grep '^ratio'` over a captured run sees every line.
//
// --thalgrim_check_pairs lists the registered benchmarks instead of running them and fails when
// one has no baseline; the build runs it after linking each benchmark, so a baseline that drops
// out (a missing library, a name typed wrong) is a build error.
#pragma once

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace thalgrim::bench {

inline constexpr char kBaselineTag[] = "_Baseline";

// For a baseline's name (X_Baseline or X_Baseline<Other>, then X's arguments), the name of the
// benchmark it is the baseline of, and in `other` the name of a second baseline; "" when `name`
// is no baseline.
inline std::string MeasuredName(const std::string& name, std::string* other = nullptr) {
    const auto at = name.find(kBaselineTag);
    if (at == std::string::npos) return {};
    const auto tagEnd = at + std::strlen(kBaselineTag);
    const auto argsAt = std::min(name.find('/', tagEnd), name.size());
    if (other) *other = name.substr(tagEnd, argsAt - tagEnd);
    return name.substr(0, at) + name.substr(argsAt);
}

inline double Median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const size_t mid = values.size() / 2;
    return values.size() % 2 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

class RatioReporter : public benchmark::ConsoleReporter {
public:
    explicit RatioReporter(OutputOptions options) : ConsoleReporter(options) {}

    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            if (run.error_occurred) {
                failed_.insert(run.run_name.str());
            } else if (run.run_type == Run::RT_Iteration && run.iterations > 0) {
                samples_[run.benchmark_name()].push_back(run.GetAdjustedRealTime());
            } else if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median" &&
                       run.aggregate_unit == benchmark::kTime) {
                // Only the aggregates are reported under --benchmark_report_aggregates_only.
                medians_[run.run_name.str()] = {run.GetAdjustedRealTime(), static_cast<int>(run.repetitions)};
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }

    void PrintRatios() const {
        std::fflush(stdout);
        std::cout.flush();
        // The coloured table leaves its reset code at the start of the next line: that line is
        // an empty one, so every ratio line still starts with "ratio".
        if (output_options_ & OO_Color) std::printf("\n");
        std::set<std::string> names;
        for (const auto& [name, values] : samples_) names.insert(name);
        for (const auto& [name, value] : medians_) names.insert(name);
        for (const auto& name : failed_) names.insert(name);
        for (const std::string& baseline : names) {
            std::string other;
            const std::string ours = MeasuredName(baseline, &other);
            if (ours.empty() || !names.count(ours)) continue;
            const std::string pair = other.empty() ? ours : ours + " vs " + other;
            if (failed_.count(ours) || failed_.count(baseline)) {
                std::printf("ratio %s: none (%s failed)\n", pair.c_str(), failed_.count(ours) ? "ours" : "baseline");
                continue;
            }
            int count = 0;
            const double mine = MedianOf(ours, &count);
            const double theirs = MedianOf(baseline, nullptr);
            if (theirs <= 0) continue;
            std::printf("ratio %s: %.2f (ours / baseline, median of %d)\n", pair.c_str(), mine / theirs, count);
        }
        std::fflush(stdout);
    }

private:
    double MedianOf(const std::string& name, int* count) const {
        const auto found = samples_.find(name);
        if (found != samples_.end() && !found->second.empty()) {
            if (count) *count = static_cast<int>(found->second.size());
            return Median(found->second);
        }
        const auto median = medians_.find(name);  // the library's, of repetitions not shown
        if (median == medians_.end()) return 0;
        if (count) *count = median->second.second;
        return median->second.first;
    }

    std::map<std::string, std::vector<double>> samples_;  // per-repetition times, by name
    std::map<std::string, std::pair<double, int>> medians_;  // time, repetitions
    std::set<std::string> failed_;
};

// The value of "--name=value" or "--name" (then "true") among the arguments, or null.
inline const char* FlagValue(int argc, char** argv, const char* name) {
    const size_t length = std::strlen(name);
    const char* value = nullptr;
    for (int i = 1; i < argc; ++i) {
        const char* arg = argv[i];
        if (std::strncmp(arg, "--", 2) != 0 || std::strncmp(arg + 2, name, length) != 0) continue;
        if (arg[2 + length] == '=') value = arg + 3 + length;
        else if (arg[2 + length] == '\0') value = "true";
    }
    return value;
}

inline bool IsTrue(const char* value) {
    for (const char* yes : {"true", "yes", "1", "on", "t", "y", "always"}) {
        if (strcasecmp(value, yes) == 0) return true;
    }
    return false;
}

inline bool IsFalse(const char* value) {
    for (const char* no : {"false", "no", "0", "off", "f", "n", "never"}) {
        if (strcasecmp(value, no) == 0) return true;
    }
    return false;
}

// Colour only on a terminal that has it, unless --benchmark_color says otherwise.
inline benchmark::ConsoleReporter::OutputOptions DisplayOptions(int argc, char** argv) {
    const char* color = FlagValue(argc, argv, "benchmark_color");
    bool useColor;
    if (color && IsTrue(color)) {
        useColor = true;
    } else if (color && IsFalse(color)) {
        useColor = false;
    } else {
        const char* term = std::getenv("TERM");
        useColor = ::isatty(STDOUT_FILENO) && term && *term && std::strcmp(term, "dumb") != 0;
    }
    const char* tabular = FlagValue(argc, argv, "benchmark_counters_tabular");
    int options = benchmark::ConsoleReporter::OO_None;
    if (useColor) options |= benchmark::ConsoleReporter::OO_Color;
    if (tabular && IsTrue(tabular)) options |= benchmark::ConsoleReporter::OO_Tabular;
    return static_cast<benchmark::ConsoleReporter::OutputOptions>(options);
}

// Every registered benchmark that names no baseline and has none: its name on stderr; 1 when any.
inline int CheckPairs(int argc, char** argv) {
    std::vector<char*> args(argv, argv + argc);
    static char list[] = "--benchmark_list_tests=true";
    args.push_back(list);
    int count = static_cast<int>(args.size());
    benchmark::Initialize(&count, args.data());
    RatioReporter reporter(benchmark::ConsoleReporter::OO_None);
    std::ostringstream listed;
    reporter.SetOutputStream(&listed);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    std::set<std::string> names;
    std::istringstream lines(listed.str());
    for (std::string line; std::getline(lines, line);) {
        if (!line.empty()) names.insert(line);
    }
    std::set<std::string> paired;
    for (const std::string& name : names) {
        const std::string ours = MeasuredName(name);
        if (ours.empty()) continue;
        if (!names.count(ours)) {
            std::fprintf(stderr, "%s: baseline %s has no benchmark %s\n", argv[0], name.c_str(), ours.c_str());
            return 1;
        }
        paired.insert(ours);
    }
    int missing = 0;
    for (const std::string& name : names) {
        if (MeasuredName(name).empty() && !paired.count(name)) {
            std::fprintf(stderr, "%s: benchmark %s has no baseline (register %s%s beside it)\n", argv[0], name.c_str(),
                         name.substr(0, name.find('/')).c_str(), kBaselineTag);
            missing = 1;
        }
    }
    return missing;
}

inline int Main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--thalgrim_check_pairs") == 0) {
            std::vector<char*> rest(argv, argv + argc);
            rest.erase(rest.begin() + i);
            return CheckPairs(static_cast<int>(rest.size()), rest.data());
        }
    }
    const auto options = DisplayOptions(argc, argv);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    RatioReporter reporter(options);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.PrintRatios();
    benchmark::Shutdown();
    return 0;
}

}  // namespace thalgrim::bench

#define THALGRIM_BENCH_MAIN() \
    int main(int argc, char** argv) { return thalgrim::bench::Main(argc, argv); }
