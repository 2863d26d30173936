// One of the instrument's two controller values as a control signal: each block a straight line
// from the previous block's value to the present one, starting from 0 in the first block.
// ControllerAModule and ControllerBModule are this module reading value A or B.
#pragma once

#include "graph/Module.h"

namespace tonegraph {

class ControllerValueModule : public Module {
public:
    // value: the instrument field to follow (controlValueA or controlValueB).
    ControllerValueModule(Voice* voice, Instrument* instrument, int slot, int typeCode,
                          float Instrument::*value);

    void process(int frames) noexcept override;

    bool firstBlock = true;

private:
    float Instrument::*value;
};

} // namespace tonegraph
