#pragma once
// An integer expression turned into a short list of three-address steps over 64-bit values, so
// that the hot integer work of a script (the assignments of a loop body, conditions) runs as one
// tight loop instead of a walk over the tree. Operands are read in place: a slot of the frame or of
// the globals, a constant of the code, or a temporary of the run. A node the steps do not cover
// (a call, a property, an array element, a conversion from Double, a comparison of texts) is one
// step that hands it to the interpreter, and its operands keep the tree's order of evaluation.
// The interpreter runs the steps (Interpreter::runInt); this class only builds them.

#include "framework/script/ScriptValue.h"

#include <cstdint>
#include <memory>
#include <vector>

struct Expr;
enum class Op : uint8_t;

class IntCode {
public:
    enum class Code : uint8_t {
        Move,         // d = a
        Add, Sub, Mul, And, Or, Xor, // d = a op b, wrapping at 64 bits
        Wrap,         // d = a cut to the width of type
        Not, NotBool, Neg,
        Shl, ShrSigned, ShrUnsigned, // shift count b checked against the bits of type
        Divide,       // op IntDiv or Mod of type, with the division checks
        Eq, Ne, Lt, Le, Gt, Ge, // signed comparisons giving 0 or 1
        Compare,      // op of a (of type) and b (of typeB), either of them UInt64
        IsTrue,       // d = a != 0
        JumpIfZero, JumpIfNotZero, // on a, to step target
        Eval,         // d = the interpreter's value of the node fallback
        End           // the value is a
    };
    // Where an operand lives: the run's temporaries, the current frame, the globals, the constants.
    enum Base : uint8_t { Temps, Locals, Globals, Constants };
    struct Step {
        Code code;
        uint8_t dBase, aBase, bBase;
        ScriptType type, typeB;
        Op op;
        // Byte offsets into their bases; a slot's offset is a multiple of sizeof(ScriptValue).
        uint32_t d, a, b;
        // Jumps: the step to go on at; Eval: the node to evaluate; shifts: the bits of type.
        uint32_t target;
        int line;  // of the statement, for errors raised by the step
    };
    static constexpr int kMaxTemps = 16;

    // The code of an integer expression, or null where the tree does as well (a leaf, a single
    // call) or the expression is not of an integer type.
    static std::shared_ptr<const IntCode> Build(const Expr& value, int line);
    // The same that ends by storing the value into a variable's slot.
    static std::shared_ptr<const IntCode> BuildStore(const Expr& value, int slot, bool global, int line);
    // The codes run one after the other, as one code (a loop body of integer assignments).
    static std::shared_ptr<const IntCode> Join(const std::vector<const IntCode*>& parts);

    const Step* Steps() const { return steps_.data(); }
    const int64_t* ConstantValues() const { return constants_.data(); }
    const Expr& Fallback(uint32_t k) const { return *fallbacks_[k]; }

private:
    class Builder;

    std::vector<Step> steps_;
    std::vector<int64_t> constants_;
    std::vector<const Expr*> fallbacks_;
};
