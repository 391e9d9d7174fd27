#pragma once
// A recording plot back end: figures shown while it is installed are kept
// instead of going to gnuplot.
#include <memory>
#include <vector>

#include "infrastructure/plot.hpp"

namespace selka::testing {

class PlotRecorder : public infrastructure::plot::Backend {
public:
    void show(const infrastructure::plot::Figure& figure) override { shown.push_back(figure); }
    std::vector<infrastructure::plot::Figure> shown;
};

/// Installs a PlotRecorder for its lifetime; no figure is current before or after.
class RecordingPlots {
public:
    RecordingPlots() : recorder(std::make_shared<PlotRecorder>()) {
        infrastructure::plot::close();
        infrastructure::plot::setBackend(recorder);
    }
    ~RecordingPlots() {
        infrastructure::plot::setBackend(nullptr);
        infrastructure::plot::close();
    }
    RecordingPlots(const RecordingPlots&) = delete;
    RecordingPlots& operator=(const RecordingPlots&) = delete;
    std::shared_ptr<PlotRecorder> recorder;
};

}  // namespace selka::testing
