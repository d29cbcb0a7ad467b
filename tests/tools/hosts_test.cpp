// The stand-in host of this build (standin_host.exe for the .auo, built with
// PROBE_EXEDIT2 standin_host2.exe for the .auo2) serves each frame format a
// plug-in asks for as the plug-ins' tests expect: the YUY2 pattern, the YC48
// pattern (nominal or with --yc48-beyond its band), NULL and a fault for any
// other format, and it counts and logs every call. The plug-in here is
// format_probe, which asks and writes down what it got.
#include <gtest/gtest.h>

#include <stdint.h>
#include <string.h>

#include <string>
#include <vector>

#include "support/support.h"
#include "tools/pattern.h"
#include "tools/pattern_yc48.h"

#ifdef PROBE_EXEDIT2
// Host and plug-in are chosen by one switch because they must share an interface: a .auo goes with
// standin_host.exe, a .auo2 with standin_host2.exe. The same macro selects the log lines and
// report keys expected at the end of the test.
static const char *const HostProgram = "standin_host2.exe";
static const char *const ProbePlugin = "format_probe.auo2";
#else
static const char *const HostProgram = "standin_host.exe";
static const char *const ProbePlugin = "format_probe.auo";
#endif

// What the probe wrote: for each call the frame, the format and the bytes,
// or no bytes for a NULL answer.
struct Answer {
    // For a null answer bytes stays empty. Otherwise it holds one whole frame, so the test can
    // compare it with a generated picture in one step.
    int frame;
    uint32_t fourcc;
    bool null;
    std::string bytes;
};

// Walks the probe's file, where a text line is followed by raw pixels unless the answer was null.
// Pixels may contain line feeds themselves, so they are skipped by their known length and not by
// searching. frameBytes is the size of a YUY2 frame. Answers false for a malformed line or a file
// that ends early.
static bool ReadAnswers(const std::string &text, size_t frameBytes, std::vector<Answer> *answers)
{
    answers->clear();
    for (size_t at = 0; at < text.size();) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos)
            return false;
        Answer a = {};
        char what[8] = "";
        unsigned long fourcc = 0;
        if (sscanf(text.substr(at, end - at).c_str(), "%d %lx %7s", &a.frame, &fourcc, what) != 3)
            return false;
        a.fourcc = (uint32_t)fourcc;
        a.null = !strcmp(what, "null");
        at = end + 1;
        if (!a.null) {
            // YC48 takes 6 bytes a pixel against 2 for YUY2, hence the factor of three: at 64x36 a
            // frame is 13824 bytes instead of 4608.
            size_t bytes = a.fourcc == 0x38344359 ? 3 * frameBytes : frameBytes;
            // substr would quietly return a shorter string at the end of the text, so a cut-off
            // frame has to be caught here.
            if (at + bytes > text.size())
                return false;
            a.bytes = text.substr(at, bytes);
            at += bytes;
        }
        answers->push_back(a);
    }
    return true;
}

TEST(StandinHost, ServesEachFormatAskedForAndCountsTheRest)
{
    const int w = 64, h = 36, frames = 3;
    const struct {
        const char *options;
        bool beyond, staticFrame;
        int nullFrame;             // -1: none
    } cases[] = {
        {"", false, false, -1},
        {"--yc48-beyond", true, false, -1},
        {"--static-frame --yc48-beyond", true, true, -1},
        {"--null-frame 1", false, false, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.options);
        // Each case gets a folder of its own, so it cannot read the output or the log that an
        // earlier case left.
        RemovedAtEnd folder = {MakeTempFolder("hosts")};
        ASSERT_FALSE(folder.path.empty());
        const std::string out = folder.path + "\\probe.out", log = folder.path + "\\calls.log";
        ProcessRun run = RunProcess("\"" + BinPath(HostProgram) + "\" --plugin \"" + BinPath(ProbePlugin) +
                                        "\" --frames " + std::to_string(frames) + " --output \"" + out +
                                        "\" --log-calls \"" + log + "\" " + c.options,
                                    {}, 60000);
        ASSERT_TRUE(run.started);
        EXPECT_EQ(0u, run.exitCode) << run.output;
        EXPECT_EQ("1", ReportValue(run.output, "result")) << run.output;

        std::string text, logText;
        std::vector<Answer> answers;
        ASSERT_TRUE(ReadBinaryFile(out, &text));
        ASSERT_TRUE(ReadAnswers(text, 2 * w * h, &answers));
        // One refused format plus two formats for each of 3 frames makes 7 answers. This must be
        // an ASSERT because the loop below indexes on it: frame n has its YUY2 answer at 1 + 2n
        // and its YC48 answer at 2 + 2n.
        ASSERT_EQ((size_t)(1 + 2 * frames), answers.size());
        EXPECT_TRUE(answers[0].null) << "a format no host serves was answered";
        for (int n = 0; n < frames; n++) {
            SCOPED_TRACE("frame " + std::to_string(n));
            const Answer &yuy2 = answers[1 + 2 * n], &yc48 = answers[2 + 2 * n];
            ASSERT_EQ(n, yuy2.frame);
            ASSERT_EQ(n, yc48.frame);
            EXPECT_EQ(n == c.nullFrame, yuy2.null);
            EXPECT_EQ(n == c.nullFrame, yc48.null);
            if (n == c.nullFrame)
                continue;
            // With --static-frame the host shows picture 0 under every frame number, while the
            // number the probe recorded still counts up.
            const int shown = c.staticFrame ? 0 : n;
            std::string expected(2 * w * h, '\0');
            FillPattern((uint8_t *)&expected[0], w, h, shown);
            EXPECT_TRUE(yuy2.bytes == expected) << "YUY2 frame differs";
            // Three 16-bit values a pixel, so the buffer compared below is 6 * w * h bytes long.
            std::vector<int16_t> picture(3 * w * h);
            FillPatternYc48(picture.data(), w, h, shown, c.beyond);
            EXPECT_TRUE(yc48.bytes == std::string((const char *)picture.data(), 6 * w * h))
                << "YC48 frame differs";
        }

        // One line per call, in order; the counts of the report.
        ASSERT_TRUE(ReadBinaryFile(log, &logText));
        std::vector<std::string> lines, expectedLines;
        for (const std::string &line : Lines(logText))
            if (line.rfind("get", 0) == 0)
                lines.push_back(line);
        // The refused format accounts for one null answer. A null frame adds two more, since the
        // probe asks for it in both YUY2 and YC48.
        const std::string nulls = std::to_string(c.nullFrame >= 0 ? 3 : 1);
#ifdef PROBE_EXEDIT2
        // This host logs the format as a decimal number, so the refused call reads "getVideo 0
        // 808596553" and differs from the YUY2 call for frame 0.
        expectedLines.push_back("getVideo 0 " + std::to_string(0x30323449));
        for (int n = 0; n < frames; n++) {
            expectedLines.push_back("getVideo " + std::to_string(n) + " " + std::to_string(0x32595559));
            expectedLines.push_back("getVideo " + std::to_string(n) + " " + std::to_string(0x38344359));
        }
        EXPECT_EQ("7", ReportValue(run.output, "getVideo.calls"));
        EXPECT_EQ("3", ReportValue(run.output, "getVideo.yc48Calls"));
        EXPECT_EQ("1", ReportValue(run.output, "badFormats"));
        EXPECT_EQ(nulls, ReportValue(run.output, "nullAnswers"));
#else
        // Here the refused call is logged just like a YUY2 call, so the expected list starts with
        // "getFrame 0" twice. The badFourcc count below is what tells the two apart.
        expectedLines.push_back("getFrame 0");
        for (int n = 0; n < frames; n++) {
            expectedLines.push_back("getFrame " + std::to_string(n));
            expectedLines.push_back("getFrame " + std::to_string(n) + " YC48");
        }
        EXPECT_EQ("7", ReportValue(run.output, "getFrame.calls"));
        EXPECT_EQ("3", ReportValue(run.output, "getFrame.yc48Calls"));
        EXPECT_EQ("1", ReportValue(run.output, "getFrame.badFourcc"));
        EXPECT_EQ(nulls, ReportValue(run.output, "getFrame.nullAnswers"));
#endif
        EXPECT_EQ(expectedLines, lines);
    }
}
