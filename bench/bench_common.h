// Shared main for the benchmarks: runs them, then prints the ratio of every benchmark to its
// baseline (a benchmark named X_Baseline, with the same arguments, run in the same process).
#pragma once

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace thalgrim::bench {

class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            if (run.run_type == Run::RT_Iteration && !run.error_occurred && run.iterations > 0) {
                times_[run.benchmark_name()] = run.GetAdjustedRealTime();
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }

    void PrintRatios() const {
        static const std::string tag = "_Baseline";
        for (const auto& [name, time] : times_) {
            const auto at = name.find(tag);
            if (at == std::string::npos) continue;
            std::string ours = name;
            ours.erase(at, tag.size());
            const auto found = times_.find(ours);
            if (found == times_.end() || time <= 0) continue;
            std::printf("ratio %s: %.2f (ours / baseline)\n", ours.c_str(), found->second / time);
        }
    }

private:
    std::map<std::string, double> times_;
};

inline int Main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.PrintRatios();
    benchmark::Shutdown();
    return 0;
}

}  // namespace thalgrim::bench

#define THALGRIM_BENCH_MAIN() \
    int main(int argc, char** argv) { return thalgrim::bench::Main(argc, argv); }
