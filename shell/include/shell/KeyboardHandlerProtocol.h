#pragma once

// Keyboard commands of the main window that its owner carries out.
//
// Called on: the main thread.

namespace sorvel {

class KeyboardHandlerProtocol {
public:
    virtual ~KeyboardHandlerProtocol() = default;
    // Ctrl+O: forget the saved window sizes and divider ratios.
    virtual void resetWindowSizes() = 0;
};

} // namespace sorvel
