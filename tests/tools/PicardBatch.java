import java.io.BufferedReader;
import java.io.FileOutputStream;
import java.io.InputStreamReader;
import java.io.PrintStream;
import java.nio.charset.StandardCharsets;
import java.util.Arrays;

// Picard commands one after another in one JVM. Each line on stdin is
// "STDOUT_FILE\tSTDERR_FILE\tPROGRAM\tARG..."; each command's exit status
// comes back as one line on stdout once it has finished.
public class PicardBatch extends picard.cmdline.PicardCommandLine {
    public static void main(String[] args) {
        try {
            serve();
        } catch (java.io.IOException e) {
            throw new java.io.UncheckedIOException(e);
        }
        // As Picard's own main: pools a command left idle would keep the JVM
        // up for another minute.
        System.exit(0);
    }

    private static void serve() throws java.io.IOException {
        PrintStream reply = System.out;
        PrintStream stderr = System.err;
        BufferedReader in = new BufferedReader(new InputStreamReader(System.in, StandardCharsets.UTF_8));
        for (String line; (line = in.readLine()) != null;) {
            String[] f = line.split("\t", -1);
            int status;
            try (PrintStream out = new PrintStream(new FileOutputStream(f[0]), true);
                 PrintStream err = new PrintStream(new FileOutputStream(f[1]), true)) {
                System.setOut(out);
                System.setErr(err);
                htsjdk.samtools.util.Log.setGlobalPrintStream(err);
                try {
                    status = new PicardBatch().instanceMain(Arrays.copyOfRange(f, 2, f.length));
                } catch (Throwable t) {
                    t.printStackTrace(err);
                    status = 1;
                } finally {
                    System.setOut(reply);
                    System.setErr(stderr);
                    htsjdk.samtools.util.Log.setGlobalPrintStream(stderr);
                }
            }
            reply.println(status);
            reply.flush();
        }
    }
}
