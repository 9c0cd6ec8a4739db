#pragma once
// A mapping over a fixed collection of parent byte extents laid end to end in ascending order.
// Shared by the containers that hold it and never changed after construction.

#include "model/ContainerMapping.h"
#include "model/ExtentsCollection.h"

#include <memory>

class StaticExtentsMapping : public ContainerMapping {
public:
    // One extent of the parent; asserts "length < 0" and "offset < 0".
    StaticExtentsMapping(int64_t start, int64_t length);
    // Any number of extents; the collection is shared, not copied.
    explicit StaticExtentsMapping(std::shared_ptr<const ExtentsCollection> extents);

    // Asserts "extents missing" when no extent holds logical byte 0.
    int64_t FirstExtentOffset() const override;
    bool GetExtent(int64_t x, int64_t w, int64_t& p, int64_t& r, int64_t& e) const override;
    bool HasSingleExtent() const override;
    // The same object, or another StaticExtentsMapping over equal extents.
    bool IsEqualTo(const ContainerMapping& other) const override;
    int64_t TotalLength() const override;

    const ExtentsCollection& Extents() const { return *extents; }

private:
    std::shared_ptr<const ExtentsCollection> extents;
};
