#pragma once

#include <functional>
#include <string>
#include <vector>

namespace platform::appkit {

// The data of one type on the pasteboard. X11 selections carry, besides the bytes, the type the
// owner answered with (a request for "TEXT" may come back as "UTF8_STRING") and the unit size.
struct PasteboardEntry {
    std::string type;      // the target asked for
    std::string dataType;  // the type of the data as answered; empty means `type`
    int format = 8;        // bits per unit: 8, 16 or 32
    std::string data;
    bool operator==(const PasteboardEntry&) const = default;
};

// One item: every type it offers with its data, in the order the owner listed them.
using PasteboardItem = std::vector<PasteboardEntry>;

// The general pasteboard (the X11 CLIPBOARD selection). Main thread only. X11 holds a single item,
// so a snapshot has at most one and a write keeps only the first.
class Pasteboard {
public:
    virtual ~Pasteboard() = default;

    // Reads the data of every type now (owners that promised data produce it); `done` gets the copy
    // on the main thread. Types whose data cannot be read are left out; an empty pasteboard gives
    // no item.
    virtual void snapshot(std::function<void(std::vector<PasteboardItem>)> done) = 0;
    // Changes whenever the contents change: each write and clear of ours, and every time another
    // program takes the pasteboard over from us.
    virtual long changeCount() const = 0;
    virtual void clearContents() = 0;
    virtual void writeItems(const std::vector<PasteboardItem>& items) = 0;
    // One item offering plain text that `provider` makes when a reader first asks for it (called on
    // the main thread, at most once per reader request), plus `extras` with fixed data.
    virtual void writeLazyText(std::function<std::string()> provider,
                               std::vector<PasteboardEntry> extras) = 0;
};

}  // namespace platform::appkit
