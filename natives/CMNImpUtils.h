/*
 * Java field and address utilities shared by the native libraries of the
 * management service.
 *
 * The field utilities look the field up by name and JNI signature in the
 * object's class and read or write it. A missing field leaves the lookup's
 * error pending for the Java caller; nothing is read or written then, and
 * while any Java exception is pending every utility does nothing (calling
 * most JNI functions with an exception pending is undefined). Getters answer
 * 0 when they stored a value, -1 when they did not (the caller's place is
 * left as it was).
 *
 * Texts cross the boundary as ISO-8859-1: each byte is the Java char of the
 * same value, and a Java char above 0xFF becomes '?'. Modified UTF-8 is never
 * used, so any executor text makes a valid String.
 *
 * Addresses are 32-bit values whose bytes are the address in network order.
 * Nothing here keeps state; every utility may be called from any thread.
 */
#pragma once

#include <jni.h>

#include <cstddef>
#include <cstdint>

/* ---- field access ---- */

int GetJavaIntField(JNIEnv* env, jobject obj, const char* pszName, int32_t* piValue);
int GetJavaCharField(JNIEnv* env, jobject obj, const char* pszName, uint16_t* pusValue);
int GetJavaByteField(JNIEnv* env, jobject obj, const char* pszName, uint8_t* pucValue);
/* Stores the String reference (null when the field is null); a local reference the caller may drop. */
int GetJavaStringField(JNIEnv* env, jobject obj, const char* pszName, jstring* pjs);
/* Copies iCount elements from iFirst; -1 (nothing copied) when the array is null or shorter. */
int GetJavaIntArrayField(JNIEnv* env, jobject obj, const char* pszName, int32_t iFirst, int32_t iCount,
                         int32_t* piValues);
int GetJavaByteArrayField(JNIEnv* env, jobject obj, const char* pszName, int32_t iFirst, int32_t iCount,
                          uint8_t* pucValues);
/* The array's length; -1 when the field is missing or null. */
int32_t GetJavaArrayFieldLength(JNIEnv* env, jobject obj, const char* pszName, const char* pszSignature);

int SetJavaIntField(JNIEnv* env, jobject obj, const char* pszName, int32_t iValue);
/* Writes the low 16 bits. */
int SetJavaCharField(JNIEnv* env, jobject obj, const char* pszName, int32_t iValue);
/* Writes the low 8 bits. */
int SetJavaByteField(JNIEnv* env, jobject obj, const char* pszName, int32_t iValue);
/* A new String of the zero-terminated text, at most ulMax bytes of it. */
int SetJavaStringField(JNIEnv* env, jobject obj, const char* pszName, const char* pszText, size_t ulMax = 65535);
/* A new String of the address's dotted text. */
int SetJavaStringFieldToAddr(JNIEnv* env, jobject obj, const char* pszName, uint32_t ulAddress);
/* Copies iCount values into the existing array from iFirst; -1 (nothing written) when it is null or shorter. */
int SetJavaIntArrayField(JNIEnv* env, jobject obj, const char* pszName, int32_t iFirst, int32_t iCount,
                         const int32_t* piValues);
int SetJavaByteArrayField(JNIEnv* env, jobject obj, const char* pszName, int32_t iFirst, int32_t iCount,
                          const uint8_t* pucValues);

/* Calls the StringBuffer's append(String); -1 when it cannot. */
int AppendJavaStringBuffer(JNIEnv* env, jobject sb, jstring js);

/* ---- texts ---- */

/* A new String of at most ulMax bytes of a zero-terminated text, byte for char (ISO-8859-1). */
jstring CMN_NewLatin1String(JNIEnv* env, const char* pszText, size_t ulMax = 65535);
/*
 * Copies a String's characters as ISO-8859-1 bytes into pszOut with a
 * terminating zero. Returns the text's length, or -1 when the String is null
 * or the text and its zero do not fit in ulSize bytes (pszOut then unchanged).
 */
int32_t CMN_GetLatin1Chars(JNIEnv* env, jstring js, char* pszOut, size_t ulSize);

/* ---- addresses ---- */

/* The dotted text of an address (network order) into a buffer of at least 16 bytes. */
void getAddress(uint32_t ulAddress, char* pszText);
/* 1 when the text has the syntax of a numeric IPv4 address (inet_aton's), else 0. */
int isinet_addr(const char* pszText);
/* 0 with the address stored, or 1 with errno EINVAL: a numeric text or a host name. */
int ip_stol(const char* pszText, uint32_t* pulAddress);
/*
 * Converts the text of a String field. 0 with the address stored; -21 when
 * the text does not convert, and also when the field is null or missing: a
 * missing text never leaves an address of an earlier call in place.
 */
int JStringFieldToAddr(JNIEnv* env, jobject obj, const char* pszName, uint32_t* pulAddress);
/* The same for a String argument. */
int JStringToAddr(JNIEnv* env, jstring js, uint32_t* pulAddress);

constexpr int CMN_ERR_ADDRESS = -21;
