// Reads the platform log stand-in's capture file (QV_LOG_CAPTURE): one line
// per message, "L<TAB>priority<TAB>tag<TAB>text", and one per call of the
// mask initialiser, "M<TAB>tag<TAB>mask address".
package qvtest;

import java.io.IOException;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.List;

final class LogCapture {
    static final class Entry {
        final char kind;
        final int priority;
        final String tag;
        final String text;

        Entry(char kind, int priority, String tag, String text) {
            this.kind = kind;
            this.priority = priority;
            this.tag = tag;
            this.text = text;
        }

        @Override
        public String toString() {
            return kind + " " + priority + " " + tag + " " + text;
        }
    }

    private final Path file;

    LogCapture() {
        String p = System.getenv("QV_LOG_CAPTURE");
        if (p == null || p.isEmpty()) throw new IllegalStateException("QV_LOG_CAPTURE is not set");
        file = Path.of(p);
    }

    List<Entry> all() {
        List<Entry> out = new ArrayList<>();
        List<String> lines;
        try {
            lines = Files.exists(file) ? Files.readAllLines(file, StandardCharsets.UTF_8) : List.of();
        } catch (IOException e) {
            throw new IllegalStateException(e);
        }
        for (String line : lines) {
            String[] f = line.split("\t", -1);
            if (f[0].equals("L") && f.length == 4) {
                out.add(new Entry('L', Integer.parseInt(f[1]), f[2], unescape(f[3])));
            } else if (f[0].equals("M") && f.length == 3) {
                out.add(new Entry('M', 0, f[1], f[2]));
            }
        }
        return out;
    }

    int mark() {
        return all().size();
    }

    List<Entry> since(int mark) {
        List<Entry> a = all();
        return new ArrayList<>(a.subList(Math.min(mark, a.size()), a.size()));
    }

    List<Entry> messagesSince(int mark) {
        List<Entry> out = new ArrayList<>();
        for (Entry e : since(mark)) if (e.kind == 'L') out.add(e);
        return out;
    }

    private static String unescape(String s) {
        StringBuilder b = new StringBuilder(s.length());
        for (int i = 0; i < s.length(); ++i) {
            char c = s.charAt(i);
            if (c == '\\' && i + 1 < s.length()) {
                char n = s.charAt(++i);
                b.append(n == 'n' ? '\n' : n);
            } else {
                b.append(c);
            }
        }
        return b.toString();
    }
}
