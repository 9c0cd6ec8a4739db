#pragma once
// A compile error as the engine reports it: the line (counted from 1), the error number and a
// message that names what was found.

#include <string>

struct CompileError {
    enum Number {
        Syntax = 1,
        BlockNotClosed = 2,
        UnknownName = 3,
        TypeMismatch = 4,
        WrongArguments = 5,
        Duplicate = 6,
        Misplaced = 7,
        TooComplex = 8,
    };
    int line = 0;
    int number = Syntax;
    std::string message;
};
