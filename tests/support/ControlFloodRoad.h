#pragma once

// A controller flooding "control" through the whole host: the application as
// the korvalinth binary builds it (its composition root, its main window on
// the display), signed in at the local console through the scripted browser
// and registered with the local signalling server; the browser controller
// page (tests/e2e/whole-road-controller.mjs) links to it through that server
// and sends the flood of tests/e2e/control-flood.js. Measured idle before the
// flood, during it and after it: the intervals between the main window's
// frames (it is asked for a new frame after each one), round trips of the
// host's own signalling connection (an "update-access-code" with its current
// code, run through the host's signalling session and answered by the
// server) and the process's resident memory and its peak in each phase.
// Main thread, under tools/in-test-env, in a process that has a QApplication.

#include <boost/json.hpp>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace korvalinth::testing {

struct ControlFloodPlan {
    int largeMessages = 600;     // of the largest size the host takes
    int smallMessages = 20000;   // short ones that are no JSON
    std::chrono::milliseconds idle{3000};   // measured before the flood
    std::chrono::milliseconds after{3000};  // measured once it has been handled
};

struct ControlFloodPhase {
    double seconds = 0;
    std::vector<double> frameIntervalsMs;
    std::vector<double> roundTripsMs;  // those answered with success
    int roundTripsFailed = 0;          // refused, or not answered within the host's wait for an ack
    std::uint64_t residentPeakBytes = 0;  // the most held resident during the phase
};

struct ControlFloodFigures {
    std::string failure;  // what kept the road from running; empty when it ran
    ControlFloodPhase idle, flood, after;
    std::uint64_t residentIdleBytes = 0;   // settled, before the flood
    std::uint64_t residentAfterBytes = 0;  // settled, once the flood was handled
    boost::json::object floodReport;       // the controller's, with "ok"
    bool lastMoveInjected = false;         // the flood's closing mouseMove reached the X pointer
    bool sessionEndedOnBye = false;        // and the controller's "bye" then ended the session
};

ControlFloodFigures floodTheHost(const ControlFloodPlan& plan);

// The `fraction` (0..1) quantile of `values`, 0 when there are none.
double quantile(std::vector<double> values, double fraction);

}  // namespace korvalinth::testing
