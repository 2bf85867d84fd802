import type { CommandMap, CommandName } from './generated/commands';

/**
 * A command's arguments and answer, as its handler decodes and encodes them (from the generated file).
 */
export type ArgsOf<K extends CommandName> = CommandMap[K]['args'];
export type ResultOf<K extends CommandName> = CommandMap[K]['result'];
