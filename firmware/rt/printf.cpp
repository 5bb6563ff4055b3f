#include "rt/rt.h"

namespace {

// Where formatted characters go. The formatter counts every character it
// produces, whether or not the sink kept it.
struct Sink {
    void (*put)(Sink& sink, char c);
    char* buffer;
    size_t size;
    size_t length;
};

void put_console(Sink& sink, char c)
{
    rt_console_putc(static_cast<unsigned char>(c));
    ++sink.length;
}

void put_buffer(Sink& sink, char c)
{
    if (sink.length + 1 < sink.size) {
        sink.buffer[sink.length] = c;
    }
    ++sink.length;
}

struct Conversion {
    bool left = false;
    bool zero = false;
    bool plus = false;
    bool space = false;
    bool alternate = false;
    int width = 0;
    int precision = -1;
};

void pad(Sink& out, char c, int count)
{
    for (; count > 0; --count) {
        out.put(out, c);
    }
}

void emit_text(Sink& out, const Conversion& conv, const char* text, int length)
{
    if (!conv.left) {
        pad(out, ' ', conv.width - length);
    }
    for (int i = 0; i < length; ++i) {
        out.put(out, text[i]);
    }
    if (conv.left) {
        pad(out, ' ', conv.width - length);
    }
}

// sign: 0, '-', '+' or ' '; prefix: "0x" for %p and %#x, else empty.
void emit_number(Sink& out, const Conversion& conv, unsigned long long value, unsigned base, bool upper, char sign,
    const char* prefix)
{
    char digits[24];
    int count = 0;
    const char* alphabet = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    while (value != 0) {
        digits[count++] = alphabet[value % base];
        value /= base;
    }
    // With a precision, it gives the minimum digits and the 0 flag is ignored;
    // a zero precision prints no digit for the value 0.
    const int min_digits = conv.precision >= 0 ? conv.precision : 1;
    const int zeros = min_digits > count ? min_digits - count : 0;
    int prefix_length = 0;
    while (prefix[prefix_length] != '\0') {
        ++prefix_length;
    }
    const int body = (sign != 0 ? 1 : 0) + prefix_length + zeros + count;
    const bool zero_fill = conv.zero && !conv.left && conv.precision < 0;
    if (!conv.left && !zero_fill) {
        pad(out, ' ', conv.width - body);
    }
    if (sign != 0) {
        out.put(out, sign);
    }
    for (int i = 0; i < prefix_length; ++i) {
        out.put(out, prefix[i]);
    }
    if (zero_fill) {
        pad(out, '0', conv.width - body);
    }
    pad(out, '0', zeros);
    while (count > 0) {
        out.put(out, digits[--count]);
    }
    if (conv.left) {
        pad(out, ' ', conv.width - body);
    }
}

enum class Length { Int, Char, Short, Long, LongLong, Size };

int format(Sink& out, const char* f, va_list args)
{
    while (*f != '\0') {
        if (*f != '%') {
            out.put(out, *f++);
            continue;
        }
        const char* start = f++;
        Conversion conv;
        for (;; ++f) {
            if (*f == '-') {
                conv.left = true;
            } else if (*f == '0') {
                conv.zero = true;
            } else if (*f == '+') {
                conv.plus = true;
            } else if (*f == ' ') {
                conv.space = true;
            } else if (*f == '#') {
                conv.alternate = true;
            } else {
                break;
            }
        }
        if (*f == '*') {
            conv.width = va_arg(args, int);
            if (conv.width < 0) {
                conv.left = true;
                conv.width = -conv.width;
            }
            ++f;
        } else {
            while (*f >= '0' && *f <= '9') {
                conv.width = conv.width * 10 + (*f++ - '0');
            }
        }
        if (*f == '.') {
            ++f;
            conv.precision = 0;
            if (*f == '*') {
                conv.precision = va_arg(args, int);
                ++f;
            } else {
                while (*f >= '0' && *f <= '9') {
                    conv.precision = conv.precision * 10 + (*f++ - '0');
                }
            }
        }
        Length length = Length::Int;
        if (*f == 'h') {
            length = Length::Short;
            if (*++f == 'h') {
                length = Length::Char;
                ++f;
            }
        } else if (*f == 'l') {
            length = Length::Long;
            if (*++f == 'l') {
                length = Length::LongLong;
                ++f;
            }
        } else if (*f == 'z') {
            length = Length::Size;
            ++f;
        }

        const char conversion = *f;
        if (conversion == '\0') {
            // A format cut short: print what was there.
            while (start < f) {
                out.put(out, *start++);
            }
            break;
        }
        ++f;
        switch (conversion) {
        case 'd':
        case 'i': {
            long long value;
            switch (length) {
            case Length::LongLong: value = va_arg(args, long long); break;
            case Length::Long: value = va_arg(args, long); break;
            case Length::Size: value = static_cast<long long>(va_arg(args, size_t)); break;
            case Length::Short: value = static_cast<short>(va_arg(args, int)); break;
            case Length::Char: value = static_cast<signed char>(va_arg(args, int)); break;
            default: value = va_arg(args, int); break;
            }
            char sign = conv.plus ? '+' : (conv.space ? ' ' : 0);
            unsigned long long magnitude = static_cast<unsigned long long>(value);
            if (value < 0) {
                sign = '-';
                magnitude = 0ull - magnitude;
            }
            emit_number(out, conv, magnitude, 10, false, sign, "");
            break;
        }
        case 'u':
        case 'x':
        case 'X':
        case 'o': {
            unsigned long long value;
            switch (length) {
            case Length::LongLong: value = va_arg(args, unsigned long long); break;
            case Length::Long: value = va_arg(args, unsigned long); break;
            case Length::Size: value = va_arg(args, size_t); break;
            case Length::Short: value = static_cast<unsigned short>(va_arg(args, unsigned)); break;
            case Length::Char: value = static_cast<unsigned char>(va_arg(args, unsigned)); break;
            default: value = va_arg(args, unsigned); break;
            }
            const unsigned base = conversion == 'u' ? 10 : (conversion == 'o' ? 8 : 16);
            const char* prefix = "";
            if (conv.alternate && value != 0) {
                prefix = conversion == 'x' ? "0x" : (conversion == 'X' ? "0X" : (conversion == 'o' ? "0" : ""));
            }
            emit_number(out, conv, value, base, conversion == 'X', 0, prefix);
            break;
        }
        case 'p': emit_number(out, conv, reinterpret_cast<uintptr_t>(va_arg(args, void*)), 16, false, 0, "0x"); break;
        case 'c': {
            const char c = static_cast<char>(va_arg(args, int));
            emit_text(out, conv, &c, 1);
            break;
        }
        case 's': {
            const char* text = va_arg(args, const char*);
            if (text == nullptr) {
                text = "(null)";
            }
            int n = 0;
            while (text[n] != '\0' && (conv.precision < 0 || n < conv.precision)) {
                ++n;
            }
            emit_text(out, conv, text, n);
            break;
        }
        case '%': out.put(out, '%'); break;
        default:
            // Unknown conversion: shown as written, so the mistake is visible.
            while (start < f) {
                out.put(out, *start++);
            }
            break;
        }
    }
    return static_cast<int>(out.length);
}

}  // namespace

extern "C" int vprintf(const char* format_text, va_list args)
{
    Sink out{put_console, nullptr, 0, 0};
    return format(out, format_text, args);
}

extern "C" int printf(const char* format_text, ...)
{
    va_list args;
    va_start(args, format_text);
    const int n = vprintf(format_text, args);
    va_end(args);
    return n;
}

extern "C" int vsnprintf(char* buffer, size_t size, const char* format_text, va_list args)
{
    Sink out{put_buffer, buffer, size, 0};
    const int n = format(out, format_text, args);
    if (size > 0) {
        buffer[out.length < size ? out.length : size - 1] = '\0';
    }
    return n;
}

extern "C" int snprintf(char* buffer, size_t size, const char* format_text, ...)
{
    va_list args;
    va_start(args, format_text);
    const int n = vsnprintf(buffer, size, format_text, args);
    va_end(args);
    return n;
}

extern "C" int putchar(int c)
{
    rt_console_putc(static_cast<unsigned char>(c));
    return static_cast<unsigned char>(c);
}

extern "C" int puts(const char* text)
{
    while (*text != '\0') {
        rt_console_putc(static_cast<unsigned char>(*text++));
    }
    rt_console_putc('\n');
    return 1;
}
