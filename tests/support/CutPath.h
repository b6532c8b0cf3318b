#pragma once

// Cuts a network path of the test's namespace, as a path that goes dark would
// (no reset, no answer): an nftables table of its own drops every outgoing
// packet that one of `rules` matches, until restore() or the end of its life.
// Outside the test namespace (KORVALINTH_IN_TEST_NETNS unset) it cuts nothing.

#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

namespace korvalinth::testing {

class CutPath {
public:
    // Each rule is an nft match with its verdict, e.g. "oif lo tcp dport 8791 drop".
    explicit CutPath(const std::vector<std::string>& rules) {
        if (!std::getenv("KORVALINTH_IN_TEST_NETNS")) return;
        std::string script = "add table inet korvalinth_cut\n"
                             "add chain inet korvalinth_cut out { type filter hook output priority 0; policy accept; }\n";
        for (const auto& rule : rules) script += "add rule inet korvalinth_cut out " + rule + "\n";
        FILE* nft = popen("nft -f -", "w");
        if (!nft) return;
        const bool written = std::fputs(script.c_str(), nft) >= 0;
        cut_ = pclose(nft) == 0 && written;
    }
    ~CutPath() { restore(); }
    CutPath(const CutPath&) = delete;
    CutPath& operator=(const CutPath&) = delete;

    bool isCut() const { return cut_; }
    void restore() {
        if (std::exchange(cut_, false) && std::system("nft delete table inet korvalinth_cut") != 0)
            std::fputs("the cut path could not be restored\n", stderr);
    }

private:
    bool cut_ = false;
};

}  // namespace korvalinth::testing
