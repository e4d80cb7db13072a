/*
 * Content patterns: a small boolean language over the parts of an HTTP
 * request, parsed once into a tree of pool nodes and matched against each
 * parsed request.
 *
 *   Method=GET            a leaf: key, "=", value ("*" is a wildcard)
 *   a&b  a|b  !a  (a)     AND, OR, NOT and groups; no precedence levels:
 *                         a&b|c is (a AND b) OR c, !a|b is NOT (a OR b)
 *
 * Keys "Method", "URI", "Version" and "Host" name request parts; any other
 * key is a header name, matched as a prefix of the header's name. A
 * backslash takes the next character literally. Key and value each hold at
 * most 39 characters; a text that does not parse to its end gives no tree,
 * and every node taken for it goes back to the pool.
 *
 * Trees are built and destroyed by rule commands and read on the packet
 * path, all under lockConfig. Matching allocates and copies nothing.
 */
#pragma once

#include <cstdint>

struct PoolElement;
struct ClientData;

constexpr uint32_t EXC_PN_FIELD_SIZE = 40;
/* The longest pattern text: the rule's 100-byte field with its terminator. */
constexpr uint32_t EXC_PN_MAX_TEXT = 99;

/* Node types. */
constexpr int32_t EXC_PN_AND = 1;
constexpr int32_t EXC_PN_OR = 2;
constexpr int32_t EXC_PN_NOT = 3;
constexpr int32_t EXC_PN_EXPRESSION = 4;

/* Key numbers; any other key is a header name. */
constexpr int32_t EXC_PN_KEY_HEADER = -1;
constexpr int32_t EXC_PN_KEY_METHOD = 0;
constexpr int32_t EXC_PN_KEY_URI = 1;
constexpr int32_t EXC_PN_KEY_VERSION = 2;
constexpr int32_t EXC_PN_KEY_HOST = 3;

struct PatternExpression {
    int32_t iKeyNum;
    char szKey[EXC_PN_FIELD_SIZE];
    char szValue[EXC_PN_FIELD_SIZE];
};

struct PatternNode {
    int32_t iNodeType;
    PatternExpression pe;
    PatternNode* ppnLeft;
    PatternNode* ppnRight;
    PoolElement* myPmpe;
};

/* Parses the zero-terminated text at *ppc (flag: 0): the root, or null when it does not parse to its end. */
PatternNode* EXC_PNCreatePatternNode(const char** ppc, int32_t iFlag);
/* Gives a node and its whole subtree back to the pool; accepts null. */
void EXC_PNDestroyPatternNode(PatternNode* ppn);
/* 1 when the request matches the tree, else 0 (also for a null tree or request). */
int32_t EXC_PNPatternMatch(const PatternNode* ppn, const ClientData* pcd);
/* 1 when the request matches one leaf, else 0 (0 for a null request). */
int32_t EXC_PNExpressionMatch(const PatternExpression* ppe, const ClientData* pcd);
/* The key number of a key (exact length and case). */
int32_t EXC_PNGetKeyNum(const char* pcKey, uint32_t ulLen);
/*
 * Writes the tree in infix form, each AND, OR and NOT in parentheses, values
 * escaped so that the text parses back to the same tree. Returns the length
 * the full text needs; the buffer holds as much as fits, terminated.
 */
uint32_t EXC_PNFormatPatternNode(const PatternNode* ppn, char* pcBuf, uint32_t ulSize);
/* Node allocation and initialisation (the parser's own steps). */
PatternNode* EXC_PNMallocPatternNode(int32_t iNodeType);
void EXC_PNNodeInit(PatternNode* ppn, int32_t iNodeType, PoolElement* pmpe);
void EXC_PNExpressionInit(PatternExpression* ppe);
/* Writes the tree to the log (level 5, category bit 0x2000). */
void EXC_PNPrintPatternNode(const PatternNode* ppn);
