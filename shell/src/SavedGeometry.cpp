/*
 * Keeps view sizes and split ratios in the user defaults. Two fixed tables translate a view's tag
 * or a split view's identifier into the keys of its entries, and a tag or identifier not listed
 * there is neither read nor written. Zero stands for "nothing saved", which is how
 * resetSizesAndRatios brings the default ratios back.
 */
#include "shell/SavedGeometry.h"

#include <array>
#include <string>

namespace sorvel::SavedGeometry {

namespace {

struct SizeKeys {
    int tag;
    const char* width;
    const char* height;
};

constexpr std::array<SizeKeys, 3> kSizeKeys{{
    {1, "remotesSavedWidth", "remotesSavedHeight"},
    {2, "incomingSavedWidth", "incomingSavedHeight"},
    {3, "outgoingSavedWidth", "outgoingSavedHeight"},
}};

// defaultRatio is the left pane's share of the two panes' joint width, as computed in storeRatio.
struct RatioKey {
    const char* splitIdentifier;
    const char* key;
    double defaultRatio;
};

constexpr std::array<RatioKey, 3> kRatioKeys{{
    {kOutgoingSplitView, "outgoingSplitViewPercentage", 0.75},
    {kIncomingSplitView, "incomingSplitViewPercentage", 0.375},
    {kIncomingSplitMatrixView, "incomingSplitMatrixViewPercentage", 0.3376},
}};

const SizeKeys* sizeKeys(int tag)
{
    for (const auto& keys : kSizeKeys)
        if (keys.tag == tag)
            return &keys;
    return nullptr;
}

const RatioKey* ratioKey(const QString& splitIdentifier)
{
    for (const auto& key : kRatioKeys)
        if (splitIdentifier == QLatin1String(key.splitIdentifier))
            return &key;
    return nullptr;
}

// The entries are 32-bit floats.
double asStoredFloat(double value)
{
    // Drops the digits a 32-bit float can't hold, so that the ratio storeRatio returns is the one
    // it stores.
    return static_cast<double>(static_cast<float>(value));
}

} // namespace

QSize savedSize(const platform::UserDefaults& defaults, int tag)
{
    const SizeKeys* keys = sizeKeys(tag);
    if (!keys)
        return {0, 0};
    // The casts cut off any fraction.
    return {static_cast<int>(defaults.floatForKey(keys->width)), static_cast<int>(defaults.floatForKey(keys->height))};
}

bool storeSize(platform::UserDefaults& defaults, int tag, QSize size)
{
    const SizeKeys* keys = sizeKeys(tag);
    if (!keys)
        return false;
    defaults.setFloat(asStoredFloat(size.width()), keys->width);
    defaults.setFloat(asStoredFloat(size.height()), keys->height);
    defaults.synchronize();
    return true;
}

std::optional<double> ratioToRestore(const platform::UserDefaults& defaults, const QString& splitIdentifier)
{
    const RatioKey* key = ratioKey(splitIdentifier);
    if (!key)
        return std::nullopt;
    const double stored = defaults.floatForKey(key->key);
    // A stored 0 gives the default, such as 0.75 for the outgoing split view.
    return stored > 0 ? stored : key->defaultRatio;
}

std::optional<double> storeRatio(platform::UserDefaults& defaults, const QString& splitIdentifier, int leftWidth,
                                 int rightWidth)
{
    const RatioKey* key = ratioKey(splitIdentifier);
    // Two widths of 0 would otherwise lead to a division by zero.
    if (!key || leftWidth + rightWidth <= 0)
        return std::nullopt;
    // Widths of 300 and 500 give 300 / 800 = 0.375. Without the cast, the integer division would
    // give 0.
    const double ratio = asStoredFloat(static_cast<double>(leftWidth) / (leftWidth + rightWidth));
    defaults.setFloat(ratio, key->key);
    defaults.synchronize();
    return ratio;
}

bool needsMigration(const platform::UserDefaults& defaults)
{
    // Any other number counts, a higher one as well.
    return defaults.integerForKey(kSavedVersionKey) != kCurrentVersion;
}

void storeCurrentVersion(platform::UserDefaults& defaults)
{
    defaults.setInteger(kCurrentVersion, kSavedVersionKey);
    defaults.synchronize();
}

// Leaves the version entry alone and, unlike the store functions, does not call synchronize.
void resetSizesAndRatios(platform::UserDefaults& defaults)
{
    for (const auto& keys : kSizeKeys) {
        defaults.setFloat(0, keys.width);
        defaults.setFloat(0, keys.height);
    }
    for (const auto& key : kRatioKeys)
        defaults.setFloat(0, key.key);
}

} // namespace sorvel::SavedGeometry
