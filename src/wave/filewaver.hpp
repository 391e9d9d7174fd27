#pragma once
// File waveforms: samples read from a data file. A file kind read back from
// a description takes a relative data file from the description's own folder.
#include <filesystem>
#include <memory>
#include <string>

#include "wave/samplewaver.hpp"
#include "wave/waver.hpp"

namespace selka::wave {

/// Base of the waveform kinds whose samples come from a data file.
class FileWaver : public Waver {
public:
    /// `data_file` is kept as given. Without `folder` the file is read at
    /// `data_file` (a relative path from the current folder). With one, the
    /// folder of the description the waver is read back from, a relative
    /// `data_file` is taken from that folder and an absolute one as it
    /// stands. ValueError for a `data_file` with a NUL character.
    FileWaver(std::string name, std::string data_file, const std::filesystem::path& folder = {});

    static const WaverClass& staticClass();
    const WaverClass& waverClass() const override { return staticClass(); }
    /// Makers that rebuild the kind T (constructible like FileWaver) from a
    /// description record.
    template <class T>
    static WaverClass::Makers makers();

    /// The data file as given.
    const std::string& data_file() const { return data_file_; }
    /// The file that is read.
    const std::filesystem::path& path() const { return path_; }
    /// Where that file was when the waver was made: absolute, with symbolic
    /// links, "." and ".." resolved. A description records the file from here,
    /// whatever the current folder has become since.
    const std::filesystem::path& location() const { return location_; }

private:
    std::string data_file_;
    std::filesystem::path path_;
    std::filesystem::path location_;
};

/// File waveform read from a text file of sample levels in units of full
/// scale: numbers separated by white space, "#" starting a comment up to the
/// line end. The levels play like a SampleWaver's with the default amplitude
/// and offset. The file is read once, on construction: FileNotFoundError
/// when it cannot be opened, ValueError for a word that is not a number.
/// A file named from a description's folder must be a regular file: a
/// folder is refused with the host's "Is a directory" error, anything else
/// (a device, a pipe) with ValueError, before a byte of it is read.
class NumpyTxtWaver : public FileWaver {
public:
    NumpyTxtWaver(std::string name, std::string data_file, const std::filesystem::path& folder = {});

    static const WaverClass& staticClass();
    const WaverClass& waverClass() const override { return staticClass(); }

    /// The levels read from the file.
    const std::vector<double>& levels() const { return samples_.getWave(); }

    std::int64_t getTicks(Cycle cycle) const override { return samples_.getTicks(cycle); }
    std::vector<std::int16_t> getArray(Cycle cycle = 1) const override { return samples_.getArray(cycle); }
    Bytes getContent(Cycle cycle = 1) const override { return samples_.getContent(cycle); }
    void appendContent(Bytes& out, Cycle cycle = 1) const override { samples_.appendContent(out, cycle); }

private:
    SampleWaver samples_;
};

template <class T>
WaverClass::Makers FileWaver::makers() {
    WaverClass::Makers m;
    m.file = [](const std::string& name, const std::string& data_file,
                const std::filesystem::path& folder) -> std::shared_ptr<Waver> {
        return std::make_shared<T>(name, data_file, folder);
    };
    return m;
}

}  // namespace selka::wave
