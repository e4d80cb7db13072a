/*
 * Java field and address utilities: see CMNImpUtils.h.
 */
#include "CMNImpUtils.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

namespace {

/* The field's ID, or null (with the lookup's error pending, or one pending already). */
jfieldID prv_Field(JNIEnv* env, jobject obj, const char* pszName, const char* pszSignature)
{
    // Returning null when an exception is already pending makes every later call a no-op, so the
    // first error stays the one the caller sees.
    if (obj == nullptr || env->ExceptionCheck()) return nullptr;
    jclass cls = env->GetObjectClass(obj);
    if (cls == nullptr) return nullptr;
    // Null here leaves the lookup's error pending.
    jfieldID fid = env->GetFieldID(cls, pszName, pszSignature);
    // The class reference is dropped at once; the field ID stays valid without it.
    env->DeleteLocalRef(cls);
    return fid;
}

/* The array held by a field, null when missing, null or shorter than iFirst + iCount. */
jarray prv_ArrayFor(JNIEnv* env, jobject obj, const char* pszName, const char* pszSignature, int32_t iFirst,
                    int32_t iCount)
{
    // Negative offsets or counts are refused before any lookup.
    if (iFirst < 0 || iCount < 0) return nullptr;
    jfieldID fid = prv_Field(env, obj, pszName, pszSignature);
    if (fid == nullptr) return nullptr;
    auto arr = static_cast<jarray>(env->GetObjectField(obj, fid));
    if (arr == nullptr) return nullptr;
    /* The length is checked before any element is touched. */
    if (static_cast<int64_t>(iFirst) + iCount > env->GetArrayLength(arr)) {
        // A short array's local reference is dropped before the null return, so callers free only
        // what they are given.
        env->DeleteLocalRef(arr);
        return nullptr;
    }
    return arr;
}

// Digits 0 to 9 count in any base and letters only in base 16; -1 ends a number.
int prv_DigitValue(char c, int iBase)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (iBase == 16 && c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (iBase == 16 && c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

// Each getter returns -1 and leaves its output untouched when the field is missing or an exception
// is pending.
int GetJavaIntField(JNIEnv* env, jobject obj, const char* pszName, int32_t* piValue)
{
    jfieldID fid = prv_Field(env, obj, pszName, "I");
    if (fid == nullptr) return -1;
    *piValue = env->GetIntField(obj, fid);
    return 0;
}

int GetJavaCharField(JNIEnv* env, jobject obj, const char* pszName, uint16_t* pusValue)
{
    jfieldID fid = prv_Field(env, obj, pszName, "C");
    if (fid == nullptr) return -1;
    *pusValue = env->GetCharField(obj, fid);
    return 0;
}

int GetJavaByteField(JNIEnv* env, jobject obj, const char* pszName, uint8_t* pucValue)
{
    jfieldID fid = prv_Field(env, obj, pszName, "B");
    if (fid == nullptr) return -1;
    *pucValue = static_cast<uint8_t>(env->GetByteField(obj, fid));
    return 0;
}

int GetJavaStringField(JNIEnv* env, jobject obj, const char* pszName, jstring* pjs)
{
    jfieldID fid = prv_Field(env, obj, pszName, "Ljava/lang/String;");
    if (fid == nullptr) return -1;
    *pjs = static_cast<jstring>(env->GetObjectField(obj, fid));
    return 0;
}

int GetJavaIntArrayField(JNIEnv* env, jobject obj, const char* pszName, int32_t iFirst, int32_t iCount,
                         int32_t* piValues)
{
    jarray arr = prv_ArrayFor(env, obj, pszName, "[I", iFirst, iCount);
    if (arr == nullptr) return -1;
    env->GetIntArrayRegion(static_cast<jintArray>(arr), iFirst, iCount, reinterpret_cast<jint*>(piValues));
    env->DeleteLocalRef(arr);
    return 0;
}

int GetJavaByteArrayField(JNIEnv* env, jobject obj, const char* pszName, int32_t iFirst, int32_t iCount,
                          uint8_t* pucValues)
{
    jarray arr = prv_ArrayFor(env, obj, pszName, "[B", iFirst, iCount);
    if (arr == nullptr) return -1;
    env->GetByteArrayRegion(static_cast<jbyteArray>(arr), iFirst, iCount, reinterpret_cast<jbyte*>(pucValues));
    env->DeleteLocalRef(arr);
    return 0;
}

// -1 for a missing field or a null array, so a length test against any count of 0 or more fails
// for either.
int32_t GetJavaArrayFieldLength(JNIEnv* env, jobject obj, const char* pszName, const char* pszSignature)
{
    jfieldID fid = prv_Field(env, obj, pszName, pszSignature);
    if (fid == nullptr) return -1;
    auto arr = static_cast<jarray>(env->GetObjectField(obj, fid));
    if (arr == nullptr) return -1;
    int32_t iLen = env->GetArrayLength(arr);
    env->DeleteLocalRef(arr);
    return iLen;
}

int SetJavaIntField(JNIEnv* env, jobject obj, const char* pszName, int32_t iValue)
{
    jfieldID fid = prv_Field(env, obj, pszName, "I");
    if (fid == nullptr) return -1;
    env->SetIntField(obj, fid, iValue);
    return 0;
}

int SetJavaCharField(JNIEnv* env, jobject obj, const char* pszName, int32_t iValue)
{
    jfieldID fid = prv_Field(env, obj, pszName, "C");
    if (fid == nullptr) return -1;
    // Only the low 16 bits are stored.
    env->SetCharField(obj, fid, static_cast<jchar>(iValue & 0xFFFF));
    return 0;
}

int SetJavaByteField(JNIEnv* env, jobject obj, const char* pszName, int32_t iValue)
{
    jfieldID fid = prv_Field(env, obj, pszName, "B");
    if (fid == nullptr) return -1;
    // Only the low 8 bits are stored, so 0x1FF is written as the byte -1.
    env->SetByteField(obj, fid, static_cast<jbyte>(iValue & 0xFF));
    return 0;
}

int SetJavaStringField(JNIEnv* env, jobject obj, const char* pszName, const char* pszText, size_t ulMax)
{
    jfieldID fid = prv_Field(env, obj, pszName, "Ljava/lang/String;");
    if (fid == nullptr) return -1;
    // ulMax bounds the read, so a field such as Pattern that fills its buffer without a terminator
    // is read safely up to its size.
    jstring js = CMN_NewLatin1String(env, pszText, ulMax);
    if (js == nullptr) return -1;
    env->SetObjectField(obj, fid, js);
    env->DeleteLocalRef(js);
    return 0;
}

int SetJavaStringFieldToAddr(JNIEnv* env, jobject obj, const char* pszName, uint32_t ulAddress)
{
    char szText[16];
    getAddress(ulAddress, szText);
    return SetJavaStringField(env, obj, pszName, szText);
}

int SetJavaIntArrayField(JNIEnv* env, jobject obj, const char* pszName, int32_t iFirst, int32_t iCount,
                         const int32_t* piValues)
{
    jarray arr = prv_ArrayFor(env, obj, pszName, "[I", iFirst, iCount);
    if (arr == nullptr) return -1;
    env->SetIntArrayRegion(static_cast<jintArray>(arr), iFirst, iCount, reinterpret_cast<const jint*>(piValues));
    env->DeleteLocalRef(arr);
    return 0;
}

int SetJavaByteArrayField(JNIEnv* env, jobject obj, const char* pszName, int32_t iFirst, int32_t iCount,
                          const uint8_t* pucValues)
{
    jarray arr = prv_ArrayFor(env, obj, pszName, "[B", iFirst, iCount);
    if (arr == nullptr) return -1;
    env->SetByteArrayRegion(static_cast<jbyteArray>(arr), iFirst, iCount,
                            reinterpret_cast<const jbyte*>(pucValues));
    env->DeleteLocalRef(arr);
    return 0;
}

int AppendJavaStringBuffer(JNIEnv* env, jobject sb, jstring js)
{
    if (sb == nullptr || env->ExceptionCheck()) return -1;
    jclass cls = env->GetObjectClass(sb);
    jmethodID mid = env->GetMethodID(cls, "append", "(Ljava/lang/String;)Ljava/lang/StringBuffer;");
    env->DeleteLocalRef(cls);
    if (mid == nullptr) return -1;
    // append returns the buffer itself; that extra local reference is dropped.
    jobject ret = env->CallObjectMethod(sb, mid, js);
    if (ret != nullptr) env->DeleteLocalRef(ret);
    // An exception thrown by append is reported as -1 and left pending.
    return env->ExceptionCheck() ? -1 : 0;
}

jstring CMN_NewLatin1String(JNIEnv* env, const char* pszText, size_t ulMax)
{
    if (env->ExceptionCheck()) return nullptr;
    // Stops at the first NUL or at ulMax, whichever comes first.
    size_t ulLen = strnlen(pszText, ulMax);
    // One element more than the text, so data() points at storage even for an empty text.
    std::vector<jchar> chars(ulLen + 1);
    // Each byte is widened as unsigned, so 0xE9 becomes U+00E9.
    for (size_t i = 0; i < ulLen; i++) chars[i] = static_cast<unsigned char>(pszText[i]);
    return env->NewString(chars.data(), static_cast<jsize>(ulLen));
}

int32_t CMN_GetLatin1Chars(JNIEnv* env, jstring js, char* pszOut, size_t ulSize)
{
    if (js == nullptr || env->ExceptionCheck()) return -1;
    jsize iLen = env->GetStringLength(js);
    // Texts that do not fit with their terminator are refused; a 21-byte buffer takes at most 20
    // characters.
    if (iLen < 0 || static_cast<size_t>(iLen) + 1 > ulSize) return -1;
    std::vector<jchar> chars(static_cast<size_t>(iLen) + 1);
    env->GetStringRegion(js, 0, iLen, chars.data());
    // Characters above 0xFF become '?'.
    for (jsize i = 0; i < iLen; i++) pszOut[i] = chars[i] <= 0xFF ? static_cast<char>(chars[i]) : '?';
    pszOut[iLen] = '\0';
    return iLen;
}

void getAddress(uint32_t ulAddress, char* pszText)
{
    // The bytes are printed in memory order, so an address held in network order prints its first
    // byte first.
    const auto* puc = reinterpret_cast<const unsigned char*>(&ulAddress);
    std::snprintf(pszText, 16, "%d.%d.%d.%d", puc[0], puc[1], puc[2], puc[3]);
}

/*
 * inet_aton's syntax: one to four numbers (decimal, octal after a leading 0,
 * hexadecimal after 0x) joined by single dots; every number before a dot is
 * at most 255, the last one at most what the remaining bytes hold.
 */
int isinet_addr(const char* pszText)
{
    const char* p = pszText;
    if (*p == '\0') return 1;
    int iDots = 0;
    uint64_t ullValue = 0;
    for (;;) {
        // Every part must begin with a digit, so empty parts and signs are refused.
        if (*p < '0' || *p > '9') return 0;
        int iBase = 10;
        // A leading 0 switches to octal and "0x" to hexadecimal; "0" alone ends with the value 0.
        if (*p == '0') {
            iBase = 8;
            p++;
            if (*p == 'x' || *p == 'X') {
                iBase = 16;
                p++;
            }
        }
        ullValue = 0;
        for (int d; (d = prv_DigitValue(*p, iBase)) >= 0; p++) {
            ullValue = ullValue * static_cast<uint64_t>(iBase) + static_cast<uint64_t>(d);
            // Clamping above 32 bits keeps the value out of range without overflowing the 64-bit
            // sum.
            if (ullValue > 0xFFFFFFFFull) ullValue = 0x100000000ull; /* stays out of every bound */
        }
        if (*p != '.') break;
        // Parts before a dot must be at most 255, and a fourth dot is refused.
        if (ullValue > 255 || ++iDots > 3) return 0;
        p++;
    }
    if (*p != '\0') return 0;
    /* A single number has no bound (the conversion then refuses what does not fit). */
    static const uint64_t aullLastBound[4] = {UINT64_MAX, 0xFFFFFFull, 0xFFFFull, 0xFFull};
    return ullValue <= aullLastBound[iDots] ? 1 : 0;
}

int ip_stol(const char* pszText, uint32_t* pulAddress)
{
    if (isinet_addr(pszText)) {
        // Only text that passed the syntax check reaches inet_addr.
        in_addr_t ulAddr = inet_addr(pszText);
        if (ulAddr != INADDR_NONE) {
            *pulAddress = ulAddr;
            return 0;
        }
    } else {
        // Any other text is resolved as a host name, IPv4 only; the first result's address is
        // taken, already in network order.
        addrinfo hints{};
        hints.ai_family = AF_INET;
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* pres = nullptr;
        if (getaddrinfo(pszText, nullptr, &hints, &pres) == 0 && pres != nullptr) {
            *pulAddress = reinterpret_cast<sockaddr_in*>(pres->ai_addr)->sin_addr.s_addr;
            freeaddrinfo(pres);
            return 0;
        }
    }
    // Every failure sets errno to EINVAL and returns 1.
    errno = EINVAL;
    return 1;
}

int JStringToAddr(JNIEnv* env, jstring js, uint32_t* pulAddress)
{
    // Longer texts are refused by CMN_GetLatin1Chars rather than cut.
    char szText[256];
    if (CMN_GetLatin1Chars(env, js, szText, sizeof(szText)) < 0) return CMN_ERR_ADDRESS;
    return ip_stol(szText, pulAddress) == 0 ? 0 : CMN_ERR_ADDRESS;
}

int JStringFieldToAddr(JNIEnv* env, jobject obj, const char* pszName, uint32_t* pulAddress)
{
    jstring js = nullptr;
    // A missing field gives CMN_ERR_ADDRESS here; a null one gives it through JStringToAddr.
    if (GetJavaStringField(env, obj, pszName, &js) != 0) return CMN_ERR_ADDRESS;
    int iRc = JStringToAddr(env, js, pulAddress);
    // The string's local reference is dropped whatever the conversion's result.
    if (js != nullptr) env->DeleteLocalRef(js);
    return iRc;
}
