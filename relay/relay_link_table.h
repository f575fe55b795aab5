#pragma once

#include "support/gbk_text.h"

#include <cstdint>
#include <vector>

class ClientComponent;

// One relayed connection: the accepted client and its outbound connection.
struct RelayLink {
    GbkText client; // the client text, or "无" when free
    std::int32_t mappingPosition = 0; // mapping served; 0 until a connect succeeds
    ClientComponent* outbound = nullptr; // belongs to the main window
};

// Every link ever made, positions from 1. Links are reused, never removed.
class RelayLinkTable {
public:
    void append(const RelayLink& link);
    std::int32_t size() const;
    RelayLink& at(std::int32_t position);

private:
    std::vector<RelayLink> m_links;
};
