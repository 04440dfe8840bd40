#pragma once

// OutgoingDestination: one outgoing stream, which local capture channels are
// sent to which remote station (by its stream name), in which audio mode and
// with which frame length.
//
// As a record it is edited in the Outgoing table and stored as one element of
// the array archived under "Destinations" (keyed archive, see encodeWithCoder).
// In the engine a live destination also carries the Remote it sends to and the
// shared OutgoingCompressor objects that encode its channels. Only the engine
// binds a remote or adds compressors; the table's copies hold neither.
//
// Shared compressors: a compressor is identified by (requested application
// code, latency code, channel); addCompressor first releases the compressor
// this destination holds for the same channel and ignores one it already
// holds, so a compressor's accessCount always equals the number of live
// destinations that hold it.
//
// Thread safety: the object-valued fields (remote, remoteStream, privateGuid,
// audioMode, compressors) may be read and replaced from several threads; each
// get and set is indivisible (a short internal lock, never held while calling
// out). The compressor list is an immutable snapshot: compressors() hands out
// a reference-counted pointer to it without copying or allocating. The scalar
// fields have plain accessors: in the engine only reconciliation (the
// background queue) changes them, and it alone calls addCompressor and
// removeCompressorForChannel (they change the compressors' accessCount). The
// send job reads none of them: it works from the engine's published plan,
// which holds the remote and the compressor snapshot taken at publication.

#include "platform/KeyedArchive.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace sorvel {

class OutgoingCompressor;
class Remote;

class OutgoingDestination {
public:
    using CompressorList = std::vector<std::shared_ptr<OutgoingCompressor>>;

    static constexpr const char* kArchiveClassName = "OutgoingDestination";
    // A stored or restored list holds at most this many (a few dozen in use;
    // every record costs table rows, link state and sends).
    static constexpr size_t kMaxArchivedRecords = 256;
    static constexpr int32_t kDefaultEncoderLatency = 20;

    // init: a new record: disabled, latency 20, mode "Audio" (application
    // 2049), no channels, no remote stream, a fresh UUID in privateGuid.
    // Called on: any thread (allocates).
    OutgoingDestination();
    OutgoingDestination(const OutgoingDestination&) = delete;
    OutgoingDestination& operator=(const OutgoingDestination&) = delete;

    // Keyed archiving under "channels", "remotestream", "encoderlatency",
    // "enabled", "outgoingguid", "audiomode" (in that order). Decoding starts
    // from a new record; a missing "encoderlatency" gives 0 (sent as 20-ms
    // frames), a missing "outgoingguid" a fresh UUID, a missing "audiomode"
    // "Audio". Throws platform::ArchiveError on a value of the wrong type;
    // callers catch and log it.
    static std::shared_ptr<OutgoingDestination> initWithCoder(const platform::KeyedUnarchiver& coder);
    void encodeWithCoder(platform::KeyedArchiver& coder) const;

    // True when remoteStream is not empty.
    bool isValid() const;

    // A new random UUID: 36 characters, upper-case hexadecimal 8-4-4-4-12.
    static std::string UUIDString();

    // The encoder application of an audio mode text (exact, case-sensitive):
    // "Voice" 2048, "Raw 16" 9998, "Raw 24" 9999, anything else 2049.
    static int32_t opusApplicationForAudioMode(const std::string& audioMode);

    // Holds `compressor` for its channel in place of whatever this destination
    // held for that channel; holding it already changes nothing.
    // Called on: control thread (the engine's background queue).
    void addCompressor(const std::shared_ptr<OutgoingCompressor>& compressor);
    // Releases the first held compressor of `channel` (its accessCount drops
    // by one, never below 0); nothing happens when none is held.
    // Called on: control thread (the engine's background queue).
    void removeCompressorForChannel(int32_t channel);

    // Scalar fields (plain accessors).
    bool isEnabled() const { return fields.isEnabled; }
    void setIsEnabled(bool value) { fields.isEnabled = value; }
    bool needsAdding() const { return fields.needsAdding; }
    void setNeedsAdding(bool value) { fields.needsAdding = value; }
    bool needsRemoval() const { return fields.needsRemoval; }
    void setNeedsRemoval(bool value) { fields.needsRemoval = value; }
    int32_t opusApplication() const { return fields.opusApplication; }
    void setOpusApplication(int32_t value) { fields.opusApplication = value; }
    int32_t encoderLatency() const { return fields.encoderLatency; }
    void setEncoderLatency(int32_t value) { fields.encoderLatency = value; }
    // Bit n set: local capture channel n is sent.
    uint64_t channels() const { return fields.channels; }
    void setChannels(uint64_t value) { fields.channels = value; }

    // Object fields (each get and set indivisible).
    std::shared_ptr<Remote> remote() const;
    void setRemote(std::shared_ptr<Remote> value);
    std::string remoteStream() const;
    void setRemoteStream(std::string value);
    std::string privateGuid() const;
    void setPrivateGuid(std::string value);
    std::string audioMode() const;
    void setAudioMode(std::string value);
    // The held compressors, as an immutable snapshot (never null).
    std::shared_ptr<const CompressorList> compressors() const;
    void setCompressors(CompressorList value);

private:
    struct Fields {
        bool isEnabled = false;
        bool needsAdding = true;
        bool needsRemoval = false;
        int32_t opusApplication = 2049;
        int32_t encoderLatency = kDefaultEncoderLatency;
        uint64_t channels = 0;
    };
    struct Objects {
        std::shared_ptr<Remote> remote;
        std::string remoteStream;
        std::string privateGuid;
        std::string audioMode;
        std::shared_ptr<const CompressorList> compressors;
    };

    template <class T>
    T read(T Objects::*field) const;
    template <class T>
    void replace(T Objects::*field, T value);

    Fields fields;
    mutable std::mutex objectsMutex;
    Objects objects;
};

} // namespace sorvel
