#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

// What a folder of daily logs gained after a point in time. Every test process of a run, and every run of the
// day, appends to the same process log, so a log assertion reads only what was written after its test began:
// an earlier test's or an earlier run's line can never make it pass. Lines other tests write meanwhile are still
// seen, so an assertion looks for text its own test made unique (a tenant name, a code).
class TLogMark {
public:
    // The process log (Logger()), from now on. Lines the logger still buffers are written out first, so they
    // count as before the mark.
    TLogMark();
    // The files of `folder` whose names end in `suffix`, from now on; a file that appears later is read whole
    // (the next day's log). The folder need not exist yet.
    explicit TLogMark(std::string folder, std::string suffix = "_server.log");

    // Everything appended since the mark, oldest file first.
    std::string Text() const;
    // How many times `text` occurs in Text().
    int Count(std::string_view text) const;
    bool Contains(std::string_view text) const { return Count(text) > 0; }

private:
    std::string FFolder;
    std::string FSuffix;
    bool FProcessLog = false;
    std::map<std::string, std::uintmax_t> FSizes;  // file name -> its size at the mark
};
