#pragma once

namespace murvel {

// The engine runs on the CPU only; device and stream exist so callers can name where work runs.
enum class DeviceType { cpu };

struct Device {
    DeviceType type = DeviceType::cpu;
    int index = 0;
    bool operator==(const Device&) const = default;
};

struct Stream {
    Device device;
    int index = 0;
    bool operator==(const Stream&) const = default;
};

inline Device defaultDevice() { return Device{}; }
inline Stream defaultStream(Device device = defaultDevice()) { return Stream{device, 0}; }

} // namespace murvel
