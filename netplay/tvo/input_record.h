#pragma once
// The input row of every rollback input table, and its conversion from and to the pad record.
#include <cstdint>

struct PadRecord;

struct InputRecord {
  uint32_t tick;
  uint16_t buttons;   // active low; 0xFFFF = nothing pressed
  int8_t axis0;       // raw byte - 128, wrapping (0 = centre)
  int8_t axis1;
  uint8_t predicted;  // invented or predicted locally, not received
  uint8_t present;    // holds an input at all; an all-zero row is empty
  uint8_t pad_mode;   // pad kind 0..3
  uint8_t axis2;      // raw (0x80 = centre)
  uint8_t axis3;
};

// Builds a row from a normalised copy of `pad`. A missing pad gives nothing pressed with every
// axis centred. Always sets `present`.
void input_record_from_pad(const PadRecord* pad, uint32_t tick, bool predicted, InputRecord* out);
// The pad state a row applies: the neutral state (0xFFFF, axes 0x80, kind 0, valid) for a null
// or absent row, else the row's values, normalised.
void input_record_to_pad(const InputRecord* rec, PadRecord* out);
